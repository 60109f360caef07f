# The Debian packages, made with "cpack -G DEB" in the build directory (or
# scripts/package): zolt-eventlogger (the installed layout under
# /opt/zolt-eventlogger, the unit, the journal catalog, the man pages) and
# zolt-eventlogger-tools (the controller stand-in).
set(CPACK_PACKAGE_NAME zolt-eventlogger)
set(CPACK_PACKAGE_VENDOR "ZOLT")
set(CPACK_PACKAGE_CONTACT "ZOLT Event Logger maintainers <root@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Copies a server-management controller's event log into the event log")
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/zolt-eventlogger)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Unspecified)
if(ZOLT_BUILD_SIM)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # NAME_VERSION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME zolt-eventlogger)
set(CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION "Copies a server-management controller's event log into the event log
At an interval it logs in to the controller over SSH, reads its event table and
writes every new record that passes the filters as an event, exactly once.")
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zolt-eventlogger-tools)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "Controller stand-in for ZOLT Event Logger
An SSH server on loopback that answers like the controller, for trying settings.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)

# The unit, the catalog and the man pages go where systemd and man look for
# them, outside the prefix; the rest of the layout stays under it.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb-layout.cmake)

include(CPack)
