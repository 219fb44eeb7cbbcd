/* SPDX-License-Identifier: MIT */
#include <ndbm.h>

datum header_check_datum;
