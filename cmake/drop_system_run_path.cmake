# SPDX-License-Identifier: MIT
# Run at install time, after a program is installed: under a prefix whose
# library directory the loader searches by itself (/usr), the program
# needs no run path to find libndbm, and Debian's policy forbids one, so
# it is removed.  Elsewhere the program keeps the run path it was given.
#   program (relative to the prefix)  library_dir  system_lib_dirs
include("${CMAKE_CURRENT_LIST_DIR}/system_dirs.cmake")
ndbm_installed_libdir(installed_libdir "${library_dir}")
ndbm_is_system_dir(system_libdir "${installed_libdir}")
if(system_libdir)
  file(RPATH_REMOVE FILE "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${program}")
endif()
