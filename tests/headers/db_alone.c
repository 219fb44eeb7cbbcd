/* SPDX-License-Identifier: MIT */
#include <ndbm/db.h>

DBT header_check_dbt;
