# Cross-build for 64-bit Windows with Debian's MinGW-w64, posix thread model
# (libstdc++'s std::thread and std::mutex need it).
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DZOLT_WINDOWS_DEPS="$(bash scripts/windows-deps | tail -1)" ...
#
# ZOLT_WINDOWS_DEPS (or the environment variable of that name) is the prefix
# that scripts/windows-deps builds; libraries, headers, CMake packages and
# pkg-config files are then searched only there and in the MinGW sysroot,
# never on the build machine.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZOLT_MINGW_TRIPLET x86_64-w64-mingw32)
set(ZOLT_MINGW_SYSROOT /usr/${ZOLT_MINGW_TRIPLET})
set(CMAKE_C_COMPILER ${ZOLT_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZOLT_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ZOLT_MINGW_TRIPLET}-windres)

if(NOT ZOLT_WINDOWS_DEPS AND DEFINED ENV{ZOLT_WINDOWS_DEPS})
  # Cached, so that a re-run of CMake from the build tree without the
  # environment variable still finds the prefix.
  set(ZOLT_WINDOWS_DEPS "$ENV{ZOLT_WINDOWS_DEPS}" CACHE PATH "Prefix built by scripts/windows-deps")
endif()
# try_compile projects read this file anew: hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZOLT_WINDOWS_DEPS)

if(ZOLT_WINDOWS_DEPS)
  if(NOT IS_DIRECTORY "${ZOLT_WINDOWS_DEPS}/lib")
    message(FATAL_ERROR "ZOLT_WINDOWS_DEPS=${ZOLT_WINDOWS_DEPS} is not a prefix of scripts/windows-deps")
  endif()
  set(CMAKE_FIND_ROOT_PATH ${ZOLT_WINDOWS_DEPS} ${ZOLT_MINGW_SYSROOT})
  set(CMAKE_PREFIX_PATH ${ZOLT_WINDOWS_DEPS})
  # fmt and spdlog are Debian's headers, used header-only through this folder
  # of links (the prefix's fmt and spdlog CMake packages point at it too).
  set(ZOLT_WINDOWS_HEADER_ONLY_INCLUDE_DIR ${ZOLT_WINDOWS_DEPS}/header-only/include)
  set(_zolt_pkg_config_dir ${ZOLT_WINDOWS_DEPS}/lib/pkgconfig)
else()
  set(CMAKE_FIND_ROOT_PATH ${ZOLT_MINGW_SYSROOT})
  set(_zolt_pkg_config_dir ${ZOLT_MINGW_SYSROOT}/lib/pkgconfig)
endif()

# Tools run on the build machine; what is linked into the program comes only
# from the roots above.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config of the build machine, but reading only the prefix's .pc files:
# PKG_CONFIG_LIBDIR replaces the default search path, so no Linux .pc file can
# answer; CMAKE_PREFIX_PATH from the environment is kept out as well.
set(ENV{PKG_CONFIG_LIBDIR} "${_zolt_pkg_config_dir}")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})
set(PKG_CONFIG_USE_CMAKE_PREFIX_PATH OFF)
unset(_zolt_pkg_config_dir)

# Everything static, the C and C++ runtimes and winpthread included, so that
# a program imports only DLLs that Windows itself ships.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
