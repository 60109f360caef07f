# zolt::libssh2: libssh2 1.11 or later, static, on OpenSSL. Debian 12's own
# libssh2 is 1.10 and lacks rsa-sha2 host keys, AES-GCM and ETM MACs, so it is
# not used: on Linux the library comes from the prefix that scripts/linux-deps
# builds (its link build-deps/linux, or ZOLT_LINUX_DEPS), on Windows from the
# prefix of scripts/windows-deps (through its libssh2.pc).

if(WIN32)
  pkg_check_modules(LIBSSH2 REQUIRED IMPORTED_TARGET libssh2)
  add_library(zolt::libssh2 INTERFACE IMPORTED GLOBAL)
  set_target_properties(zolt::libssh2 PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::LIBSSH2)
  set(_zolt_libssh2_header "${LIBSSH2_INCLUDEDIR}/libssh2.h")
else()
  # The path of the link, not where it points: a rebuild of the prefix under
  # a new key moves the link, and this build follows without a new cache.
  set(ZOLT_LINUX_DEPS "${CMAKE_SOURCE_DIR}/build-deps/linux" CACHE PATH
      "Prefix of scripts/linux-deps (static libssh2 1.11)")
  set(_zolt_libssh2_header "${ZOLT_LINUX_DEPS}/include/libssh2.h")
  if(NOT EXISTS "${ZOLT_LINUX_DEPS}/lib/libssh2.a" OR NOT EXISTS "${_zolt_libssh2_header}")
    message(FATAL_ERROR "No static libssh2 1.11 in ${ZOLT_LINUX_DEPS}: run `bash scripts/linux-deps` "
                        "(scripts/setup runs it), or point -DZOLT_LINUX_DEPS at the prefix it printed.")
  endif()
  add_library(zolt::libssh2 STATIC IMPORTED GLOBAL)
  set_target_properties(zolt::libssh2 PROPERTIES
    IMPORTED_LOCATION "${ZOLT_LINUX_DEPS}/lib/libssh2.a"
    INTERFACE_INCLUDE_DIRECTORIES "${ZOLT_LINUX_DEPS}/include"
    INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
endif()

# A 1.10 header found by mistake (the system's, say) stops here, not at a
# controller that offers only what 1.10 cannot speak.
file(STRINGS "${_zolt_libssh2_header}" _zolt_libssh2_num REGEX "^#define LIBSSH2_VERSION_NUM[ \t]+0x")
string(REGEX REPLACE ".*(0x[0-9a-fA-F]+).*" "\\1" _zolt_libssh2_num "${_zolt_libssh2_num}")
if(NOT _zolt_libssh2_num MATCHES "^0x[0-9a-fA-F]+$")
  message(FATAL_ERROR "${_zolt_libssh2_header} has no LIBSSH2_VERSION_NUM")
endif()
math(EXPR _zolt_libssh2_num "${_zolt_libssh2_num}")
math(EXPR _zolt_libssh2_min "0x010b00")
if(_zolt_libssh2_num LESS _zolt_libssh2_min)
  message(FATAL_ERROR "${_zolt_libssh2_header} is older than libssh2 1.11; rebuild the dependencies "
                      "(scripts/linux-deps, scripts/windows-deps)")
endif()
unset(_zolt_libssh2_num)
unset(_zolt_libssh2_min)
unset(_zolt_libssh2_header)
