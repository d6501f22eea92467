# Cross-builds for 64-bit Windows with Debian's MinGW-w64 toolchain (posix threads flavour, which
# std::thread needs). scripts/build-windows.sh passes the library folders it built:
#   PATHVANE_MINGW_ROOTS    list of install prefixes (OpenSSL, curl, libxcrypt, GoogleTest)
#   PATHVANE_MINGW_HEADERS  a folder holding only links to header-only libraries (boost, rapidjson);
#                           never /usr/include itself, whose glibc headers would shadow MinGW's
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_AR ${triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${triple}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${triple}-strip CACHE FILEPATH "")

# try_compile projects read this file again; hand them the same folders.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PATHVANE_MINGW_ROOTS PATHVANE_MINGW_HEADERS)

set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${PATHVANE_MINGW_ROOTS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks only at the cross-built libraries' .pc files.
set(pkgconfig_dirs "")
foreach(root IN LISTS PATHVANE_MINGW_ROOTS)
  list(APPEND pkgconfig_dirs ${root}/lib/pkgconfig)
endforeach()
string(REPLACE ";" ":" pkgconfig_dirs "${pkgconfig_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${pkgconfig_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

if(PATHVANE_MINGW_HEADERS)
  set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${PATHVANE_MINGW_HEADERS})
  set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${PATHVANE_MINGW_HEADERS})
  # Forced: a build folder configured with an older headers folder must follow the new one.
  set(Boost_INCLUDE_DIR ${PATHVANE_MINGW_HEADERS} CACHE PATH "" FORCE)
  set(Boost_NO_BOOST_CMAKE ON CACHE BOOL "")
  set(Boost_NO_SYSTEM_PATHS ON CACHE BOOL "")
endif()

# One self-contained executable: no MinGW runtime DLLs to copy beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(OPENSSL_USE_STATIC_LIBS ON CACHE BOOL "")

# Test programs run under Wine, quietly, in a Wine prefix of the build folder's own.
find_program(PATHVANE_WINE wine)
if(PATHVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      /usr/bin/env WINEDEBUG=-all WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix ${PATHVANE_WINE})
endif()
