# Run by CPack after the components are installed into its staging directory
# and before the packages are made: moves the unit, the journal catalog and the
# man pages from the prefix to the system's own places, and puts the programs
# on PATH as links into the prefix (the service in /usr/sbin, the tools in
# /usr/bin). The programs find their settings from their own resolved path,
# so the links keep the installed layout working.
file(GLOB stages LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
list(APPEND stages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
foreach(stage IN LISTS stages)
  set(prefix "${stage}${CPACK_PACKAGING_INSTALL_PREFIX}")
  foreach(pair "lib/systemd/system;lib/systemd/system" "lib/systemd/catalog;usr/lib/systemd/catalog"
               "share/man;usr/share/man")
    list(GET pair 0 from)
    list(GET pair 1 to)
    if(IS_DIRECTORY "${prefix}/${from}")
      file(MAKE_DIRECTORY "${stage}/${to}")
      file(GLOB entries RELATIVE "${prefix}/${from}" "${prefix}/${from}/*")
      foreach(entry IN LISTS entries)
        file(RENAME "${prefix}/${from}/${entry}" "${stage}/${to}/${entry}")
      endforeach()
      file(REMOVE_RECURSE "${prefix}/${from}")
    endif()
  endforeach()
  file(GLOB programs RELATIVE "${prefix}/bin" "${prefix}/bin/*")
  foreach(program IN LISTS programs)
    if(program STREQUAL "zolt-eventlogger")
      set(onpath usr/sbin)
    else()
      set(onpath usr/bin)
    endif()
    file(MAKE_DIRECTORY "${stage}/${onpath}")
    file(CREATE_LINK "${CPACK_PACKAGING_INSTALL_PREFIX}/bin/${program}" "${stage}/${onpath}/${program}" SYMBOLIC)
  endforeach()
  # Directories left empty by the moves.
  foreach(dir "${prefix}/lib/systemd" "${prefix}/lib" "${prefix}/share")
    file(GLOB left "${dir}/*")
    if(IS_DIRECTORY "${dir}" AND NOT left)
      file(REMOVE "${dir}")
      file(REMOVE_RECURSE "${dir}")
    endif()
  endforeach()
endforeach()
