# SPDX-License-Identifier: MIT
# Writes ndbm.pc at install time, for the prefix of the install.  Under a
# prefix whose library directory the linker does not search by itself,
# a program linked with the shared library carries that directory as its
# run path, so that it runs without LD_LIBRARY_PATH.
#   pc_template pc_file pc_version pc_libdir pc_includedir
#   pc_requires_private pc_libs_private pc_shared system_lib_dirs
include("${CMAKE_CURRENT_LIST_DIR}/system_dirs.cmake")

function(pc_path var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

set(prefix "${CMAKE_INSTALL_PREFIX}")
pc_path(libdir "${pc_libdir}")
pc_path(includedir "${pc_includedir}")
ndbm_installed_libdir(installed_libdir "${pc_libdir}")
ndbm_is_system_dir(system_libdir "${installed_libdir}")
set(run_path "")
if(pc_shared AND NOT system_libdir)
  set(run_path " -Wl,-rpath,\${libdir}")
endif()
configure_file("${pc_template}" "${pc_file}" @ONLY)
