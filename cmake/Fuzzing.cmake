# libFuzzer builds (TEV_FUZZ=ON). Needs clang 16 or newer, configured into its
# own build folder, for example:
#   cmake -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 \
#         -DTEV_FUZZ=ON -DTEV_SANITIZE=ON -DTEV_BUILD_TESTS=OFF -DTEV_BUILD_BENCH=OFF
#   cmake --build build/fuzz --target fuzz_xray_reader
#   build/fuzz/tests/fuzz/fuzz_xray_reader -max_total_time=60 tests/fuzz/corpus/xray
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "TEV_FUZZ needs clang (libFuzzer); got ${CMAKE_CXX_COMPILER_ID}")
endif()

# Every library the targets link is instrumented for coverage feedback.
add_compile_options(-fsanitize=fuzzer-no-link)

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
