# The static build for old servers (scripts/build-static): C and C++17
# with Zig's clang, musl and libc++ for x86_64-linux-musl, every program a
# static, non-PIE executable (ET_EXEC, loaded below 4 GiB), linked against
# the static libraries that scripts/build-static built from Debian's
# sources.
#
# The compiler scripts are in the folder KELVANE_STATIC_TOOLCHAIN (set by
# build-static/toolchain/toolchain.cmake, which includes this file, else
# the environment variable, else build-static/toolchain of this checkout): cc, c++, ar, ranlib, pkg-config, and prefix/ (include/, lib/,
# lib/pkgconfig/ of the libraries).  Nothing is looked for in the host's
# libraries or headers; programs (e2fsck, python3) still come from the host.
#
#   cmake -S . -B build-x -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-musl-static.cmake -DBUILD_TESTING=OFF

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

if(KELVANE_STATIC_TOOLCHAIN)
  set(_kelvane_tc "${KELVANE_STATIC_TOOLCHAIN}")
elseif(DEFINED ENV{KELVANE_STATIC_TOOLCHAIN})
  set(_kelvane_tc "$ENV{KELVANE_STATIC_TOOLCHAIN}")
else()
  get_filename_component(_kelvane_tc "${CMAKE_CURRENT_LIST_DIR}/../build-static/toolchain" ABSOLUTE)
endif()
if(NOT EXISTS "${_kelvane_tc}/c++")
  message(FATAL_ERROR "No static toolchain in ${_kelvane_tc}: run scripts/build-static first")
endif()
get_filename_component(_kelvane_prefix "${_kelvane_tc}/prefix" REALPATH)

set(CMAKE_C_COMPILER "${_kelvane_tc}/cc")
set(CMAKE_CXX_COMPILER "${_kelvane_tc}/c++")
set(CMAKE_AR "${_kelvane_tc}/ar" CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB "${_kelvane_tc}/ranlib" CACHE FILEPATH "" FORCE)
set(PKG_CONFIG_EXECUTABLE "${_kelvane_tc}/pkg-config" CACHE FILEPATH "" FORCE)

set(CMAKE_FIND_ROOT_PATH "${_kelvane_prefix}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(CMAKE_POSITION_INDEPENDENT_CODE OFF)
