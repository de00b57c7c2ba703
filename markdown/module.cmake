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

# libFuzzer target over renderMarkdown, over the markdown library (see the
# fuzz build in CMakeLists.txt and markdown/markdown_fuzz.cc).
mk_fuzz_target(markdown_fuzz markdown/markdown_fuzz.cc)
if(MK_FUZZ)
  target_link_libraries(markdown_fuzz PRIVATE mk_markdown)
endif()
