# SPDX-License-Identifier: MIT
# Writes ndbm.pc at install time, for the prefix of the install.  Under a
# prefix whose library directory the linker does not search by itself,
# a program linked with the shared library carries that directory as its
# run path, so that it runs without LD_LIBRARY_PATH.
#   pc_template pc_file pc_version pc_libdir pc_includedir
#   pc_libs_private pc_shared pc_system_dirs
function(pc_path var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

function(is_system_dir var dir)
  file(REAL_PATH "${dir}" dir)
  set(${var} FALSE PARENT_SCOPE)
  foreach(system IN LISTS pc_system_dirs)
    if(system AND EXISTS "${system}")
      file(REAL_PATH "${system}" system)
      if(system STREQUAL dir)
        set(${var} TRUE PARENT_SCOPE)
      endif()
    endif()
  endforeach()
endfunction()

set(prefix "${CMAKE_INSTALL_PREFIX}")
pc_path(libdir "${pc_libdir}")
pc_path(includedir "${pc_includedir}")
set(installed_libdir "${pc_libdir}")
if(NOT IS_ABSOLUTE "${installed_libdir}")
  set(installed_libdir "${prefix}/${pc_libdir}")
endif()
is_system_dir(system_libdir "${installed_libdir}")
set(run_path "")
if(pc_shared AND NOT system_libdir)
  set(run_path " -Wl,-rpath,\${libdir}")
endif()
configure_file("${pc_template}" "${pc_file}" @ONLY)
