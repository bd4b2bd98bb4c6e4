# libFuzzer builds (TEV_FUZZ=ON), made by the `fuzz` preset with clang 16:
#   scripts/fuzz.sh 60     (builds, then runs every target for 60 s)
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "TEV_FUZZ needs clang (libFuzzer); got ${CMAKE_CXX_COMPILER_ID}")
endif()

# Every library the targets link is instrumented for coverage feedback and
# checked by AddressSanitizer; only the fuzz targets link libFuzzer's main.
add_compile_options(-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer)
add_link_options(-fsanitize=address)

# clang up to 17 announces C++20 concepts as incomplete, which hides
# std::expected in libstdc++ 12 although clang 16 compiles it fine.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-std=c++2b")
check_cxx_source_compiles("#include <expected>
  std::expected<int, int> f() { return 1; }
  int main() { return *f() - 1; }" TEV_HAVE_STD_EXPECTED)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT TEV_HAVE_STD_EXPECTED)
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
endif()
