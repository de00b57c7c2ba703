# Markdown renderer: the benchmark and the fuzz target. Neither is run by
# CTest.

# Speed against cmark-gfm and on hostile inputs (Google Benchmark):
#   cmake --build build --target markdown_bench && build/markdown_bench
find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(markdown_bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/markdown_bench.cc)
  target_link_libraries(markdown_bench PRIVATE mkcore benchmark::benchmark)
  target_compile_definitions(markdown_bench PRIVATE MK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()

# libFuzzer target over renderMarkdown; clang only, see markdown/markdown_fuzz.cc.
option(MK_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(MK_FUZZ)
  add_executable(markdown_fuzz EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/markdown/markdown_fuzz.cc)
  target_compile_options(markdown_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -g -O1)
  target_link_options(markdown_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(markdown_fuzz PRIVATE mkcore)
endif()
