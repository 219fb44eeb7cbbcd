# SPDX-License-Identifier: MIT
# ndbm_is_system_dir(VAR DIR): VAR is true when DIR, after links, is one
# of system_lib_dirs, the directories the linker and the loader search by
# themselves.  Included at install time, where the prefix is known.
function(ndbm_is_system_dir var dir)
  file(REAL_PATH "${dir}" dir)
  set(${var} FALSE PARENT_SCOPE)
  foreach(system IN LISTS system_lib_dirs)
    if(system AND EXISTS "${system}")
      file(REAL_PATH "${system}" system)
      if(system STREQUAL dir)
        set(${var} TRUE PARENT_SCOPE)
      endif()
    endif()
  endforeach()
endfunction()

# ndbm_installed_libdir(VAR LIBDIR): the full path of the library
# directory under the prefix of this install.
function(ndbm_installed_libdir var libdir)
  if(NOT IS_ABSOLUTE "${libdir}")
    set(libdir "${CMAKE_INSTALL_PREFIX}/${libdir}")
  endif()
  set(${var} "${libdir}" PARENT_SCOPE)
endfunction()
