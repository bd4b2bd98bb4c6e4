# Third-party libraries. All of them come from Debian packages on Linux; the
# Windows cross build points CMAKE_PREFIX_PATH at its own cache of static builds.
if(WIN32 AND CMAKE_CROSSCOMPILING)
  include(WindowsDependencies)
endif()

find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# libzip's CMake package wants its command-line tools installed too; pkg-config does not.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
if(WIN32 AND CMAKE_CROSSCOMPILING)
  tev_windows_static_fixups()
else()
  # Debian's cpp-httplib is a compiled library with a split header.
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_library(httplib::httplib ALIAS PkgConfig::HTTPLIB)
endif()

# libstdc++'s debug mode changes the layout of its containers, so everything
# that passes one across a library boundary must be built with it: GoogleTest
# from Debian's sources (googletest package) here, and no prebuilt C++
# library at all in the suites this build runs (scripts/test.sh picks them).
if(TEV_DEBUG_CONTAINERS)
  add_compile_definitions(_GLIBCXX_DEBUG _GLIBCXX_DEBUG_PEDANTIC _GLIBCXX_ASSERTIONS)
endif()
if(TEV_BUILD_TESTS AND TEV_DEBUG_CONTAINERS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Defines GTest::gtest and GTest::gmock as find_package(GTest) does.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
elseif(TEV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TEV_BUILD_BENCH AND NOT CMAKE_CROSSCOMPILING)
  find_package(benchmark REQUIRED)
endif()

if(TEV_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(TEV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
