# Included before any install rule, so that the first thing an install does is to note which of
# the folders it fills do not exist yet: the uninstall target removes those, once empty, and
# no other. A folder noted by an earlier install of this tree stays noted while it exists.
set(fork_probe_install_dirs
    ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_LIBDIR}/fork-probe ${CMAKE_INSTALL_MANDIR}/man1
    ${CMAKE_INSTALL_DATADIR}/doc/fork-probe ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(CODE "
  set(record \"${PROJECT_BINARY_DIR}/install_dirs_made.txt\")
  set(made)
  if(EXISTS \"\${record}\")
    file(STRINGS \"\${record}\" noted)
    foreach(dir IN LISTS noted)
      if(IS_DIRECTORY \"\${dir}\")
        list(APPEND made \"\${dir}\")
      endif()
    endforeach()
  endif()
  foreach(relative IN ITEMS ${fork_probe_install_dirs})
    set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${relative}\")
    while(NOT IS_DIRECTORY \"\${dir}\")
      list(APPEND made \"\${dir}\")
      get_filename_component(dir \"\${dir}\" DIRECTORY)
    endwhile()
  endforeach()
  list(REMOVE_DUPLICATES made)
  list(JOIN made \"\\n\" text)
  file(WRITE \"\${record}\" \"\${text}\\n\")
")
