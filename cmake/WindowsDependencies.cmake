# The Windows cross build's libraries: static builds made by
# scripts/windows-deps.sh from Debian's source packages, one prefix per
# package, listed in the file that TEV_MINGW_DEPS_FILE names.
set(TEV_MINGW_DEPS_FILE "${CMAKE_SOURCE_DIR}/build/mingw-deps.cmake" CACHE FILEPATH
    "Prefix list written by scripts/windows-deps.sh")
if(NOT EXISTS "${TEV_MINGW_DEPS_FILE}")
  message(FATAL_ERROR "${TEV_MINGW_DEPS_FILE} is missing: run 'make windows' "
                      "(or scripts/windows-deps.sh) to build the Windows dependencies first.")
endif()
include("${TEV_MINGW_DEPS_FILE}")

list(APPEND CMAKE_PREFIX_PATH ${TEV_MINGW_PREFIXES})
list(APPEND CMAKE_FIND_ROOT_PATH ${TEV_MINGW_PREFIXES})

# zlib (for libcurl and libzip) from libz-mingw-w64-dev, linked in statically
# like everything else.
# FindZLIB would take the import library libz.dll.a.
find_library(TEV_ZLIB_STATIC NAMES libz.a REQUIRED)
set(ZLIB_LIBRARY "${TEV_ZLIB_STATIC}" CACHE FILEPATH "zlib, static" FORCE)

# pkg-config must see only the cross-built libraries, never the build machine's.
set(_tev_pc_dirs)
foreach(prefix IN LISTS TEV_MINGW_PREFIXES)
  list(APPEND _tev_pc_dirs "${prefix}/lib/pkgconfig" "${prefix}/share/pkgconfig")
endforeach()
list(JOIN _tev_pc_dirs ":" _tev_pc_path)
set(ENV{PKG_CONFIG_LIBDIR} "${_tev_pc_path}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The unit tests run under Wine (scripts/wine-test.sh sets up its prefix),
# each through scripts/wine-run.sh, which keeps processes a test leaves
# behind from holding CTest's output pipe.
find_program(TEV_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(TEV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/scripts/wine-run.sh;${TEV_WINE}")
endif()

# Static libraries do not carry their own link dependencies; the pkg-config
# targets get the private ones here, once all packages have been found.
macro(tev_windows_static_fixups)
  foreach(pc IN ITEMS LIBZIP SODIUM)
    set(_tev_private ${${pc}_STATIC_LIBRARIES})
    list(REMOVE_ITEM _tev_private ${${pc}_LIBRARIES})
    set_property(TARGET PkgConfig::${pc} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${_tev_private})
  endforeach()
  set_property(TARGET PkgConfig::SODIUM APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)
  # cpp-httplib is header-only here: its original single header.
  find_path(TEV_HTTPLIB_INCLUDE httplib.h REQUIRED)
  add_library(httplib::httplib INTERFACE IMPORTED)
  set_target_properties(httplib::httplib PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${TEV_HTTPLIB_INCLUDE}"
    INTERFACE_LINK_LIBRARIES "ws2_32;crypt32")
endmacro()

# std::latch and std::barrier wait through libstdc++'s faulty fallback on
# this target (see the toolchain file) and hang now and then: refuse them
# here rather than chase rare hangs under Wine. tests/support has test::Latch.
file(GLOB_RECURSE _tev_all_sources ${CMAKE_SOURCE_DIR}/src/*.h ${CMAKE_SOURCE_DIR}/src/*.cpp
     ${CMAKE_SOURCE_DIR}/tests/*.h ${CMAKE_SOURCE_DIR}/tests/*.cpp
     ${CMAKE_SOURCE_DIR}/tools/*.h ${CMAKE_SOURCE_DIR}/tools/*.cpp)
foreach(_tev_file IN LISTS _tev_all_sources)
  file(STRINGS "${_tev_file}" _tev_hits REGEX "#[ \t]*include[ \t]*<(latch|barrier)>")
  if(_tev_hits)
    message(FATAL_ERROR "${_tev_file} includes <latch> or <barrier>, which hang in the "
                        "Windows build; use a mutex and condition variable (test::Latch in tests).")
  endif()
endforeach()
