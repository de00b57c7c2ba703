# Markdown renderer: the benchmark (not run by CTest) and the fuzz target
# (CTest replays its seeds).

# Speed against cmark-gfm and on hostile inputs (Google Benchmark):
#   cmake --build build --target markdown_bench && build/markdown_bench
find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(markdown_bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/markdown_bench.cc)
  target_link_libraries(markdown_bench PRIVATE mk_markdown mk_server benchmark::benchmark)
  target_compile_definitions(markdown_bench PRIVATE MK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()

# markdown/markdown_fuzz.cc, over mk_markdown, is built by the fuzz build
# (CMakeLists.txt); its source says how to run it.
