# Removes what the last `cmake --install` of this build tree installed, as its manifest lists,
# then the folders an install made (install_dirs_made.txt), deepest first, each once empty.
set(manifest "${CMAKE_CURRENT_BINARY_DIR}/install_manifest.txt")
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "nothing to uninstall: no ${manifest} (run cmake --install first)")
endif()
file(STRINGS "${manifest}" files)
foreach(file IN LISTS files)
  if(EXISTS "$ENV{DESTDIR}${file}" OR IS_SYMLINK "$ENV{DESTDIR}${file}")
    message(STATUS "removing $ENV{DESTDIR}${file}")
    file(REMOVE "$ENV{DESTDIR}${file}")
  endif()
endforeach()

set(record "${CMAKE_CURRENT_BINARY_DIR}/install_dirs_made.txt")
if(EXISTS "${record}")
  file(STRINGS "${record}" dirs)
  list(SORT dirs ORDER DESCENDING) # a folder sorts after its parent: the deepest go first
  foreach(dir IN LISTS dirs)
    # rmdir removes a folder only when it is empty.
    execute_process(COMMAND rmdir -- "${dir}" RESULT_VARIABLE kept OUTPUT_QUIET ERROR_QUIET)
    if(NOT kept)
      message(STATUS "removing the folder ${dir}")
    endif()
  endforeach()
  file(REMOVE "${record}")
endif()
