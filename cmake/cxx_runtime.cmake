# SPDX-License-Identifier: MIT
# ndbm_cxx_runtime: the libraries the C++ compiler links by itself and the
# C compiler does not (with g++, stdc++ and m), which a program linked by
# the C compiler must name to link the static libndbm.
set(ndbm_cxx_runtime ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
list(REMOVE_ITEM ndbm_cxx_runtime ${CMAKE_C_IMPLICIT_LINK_LIBRARIES})
list(REMOVE_DUPLICATES ndbm_cxx_runtime)
