# SPDX-License-Identifier: MIT
# What the installed files must know of the toolchain, taken at configure
# time:
# ndbm_cxx_runtime      the libraries the C++ compiler links by itself and
#                       the C compiler does not (with g++, stdc++ and m),
#                       which a program linked by the C compiler must name
#                       to link the static libndbm
# ndbm_system_lib_dirs  the directories the linker and the loader search
#                       by themselves
set(ndbm_cxx_runtime ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
list(REMOVE_ITEM ndbm_cxx_runtime ${CMAKE_C_IMPLICIT_LINK_LIBRARIES})
list(REMOVE_DUPLICATES ndbm_cxx_runtime)
set(ndbm_system_lib_dirs
  ${CMAKE_C_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES})
