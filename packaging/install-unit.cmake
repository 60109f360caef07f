# Part of "cmake --install": writes the systemd unit for the prefix being
# installed to, which is known only now ("--prefix DIR"), not when the build
# was configured. ZOLT_UNIT_TEMPLATE names packaging/zolt-eventlogger.service.
# A prefix that the unit's syntax would read otherwise (quotes, backslashes,
# "$" and "%" expansions, line breaks and tabs) is refused.
set(ZOLT_PREFIX "${CMAKE_INSTALL_PREFIX}")
string(REGEX MATCH "[\"\\\\$%\n\r\t]" bad "${ZOLT_PREFIX}")
if(NOT bad STREQUAL "")
  message(FATAL_ERROR "The prefix ${ZOLT_PREFIX} cannot be written in a systemd unit: install to a path "
                      "without a quote, backslash, dollar, percent sign, line break or tab.")
endif()
set(unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system/zolt-eventlogger.service")
message(STATUS "Installing: ${unit}")
configure_file("${ZOLT_UNIT_TEMPLATE}" "${unit}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit}")
