# Helpers that keep every module's CMakeLists.txt to a few lines.
#
#   tev_module(<name> SOURCES ... [DEPS ...])
#     A static library tev_<name> whose public include root is src/, so that
#     code includes "base/error.h", "core/utils/settings.h" and so on.
#   tev_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
#     A GoogleTest executable registered with CTest as one test.
#   tev_integration_test(<name> SOURCES ... [DEPS ...])
#     A tev_test labelled "integration": it runs real processes and sockets.

set(TEV_SRC_ROOT ${CMAKE_SOURCE_DIR}/src)

function(tev_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
                                             -Wnon-virtual-dtor -Wcast-align)
    if(TEV_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
    # In a batch every source but the first is an included file, and GCC
    # then takes the anonymous-namespace types of a source's own Impl
    # structs for a header's.
    if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
    # GCC 12 for MinGW reports bogus -Wrestrict overlaps when a short literal
    # is assigned to a std::string (GCC bug 105329, fixed in GCC 13).
    if(WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE -Wno-restrict)
    endif()
  endif()
endfunction()

function(tev_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tev_${name} STATIC ${M_SOURCES})
  target_include_directories(tev_${name} PUBLIC ${TEV_SRC_ROOT})
  target_link_libraries(tev_${name} PUBLIC ${M_DEPS})
  tev_warnings(tev_${name})
endfunction()

function(tev_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(test_${name} ${T_SOURCES})
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} tev_testmain)
  tev_warnings(test_${name})
  add_test(NAME ${name} COMMAND test_${name})
  set(env "TEV_FIXTURES=${CMAKE_SOURCE_DIR}/tests/fixtures")
  if(TEV_TSAN)
    # Prebuilt libraries (Debian's cpp-httplib, libcurl, libstdc++) are not
    # instrumented: their lock-free steps, such as the guard of a function-
    # local static, are invisible, and their own memcpy and memcmp calls were
    # reported as races between two of their threads. Those calls are not
    # checked; what they synchronise (locks, sockets, pipes) still counts,
    # and so does every access of our own code. The devcores the tests start
    # inherit the setting.
    list(APPEND env "TSAN_OPTIONS=ignore_noninstrumented_modules=1")
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT "${env}")
endfunction()

function(tev_integration_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  tev_test(${name} SOURCES ${T_SOURCES} DEPS ${T_DEPS} LABELS integration)
endfunction()
