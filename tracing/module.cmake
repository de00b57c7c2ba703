# Cost of a span in each tracing state (Google Benchmark). Not part of the
# test suite:
#   cmake --build build --target trace_bench && build/trace_bench
find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(trace_bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tracing/trace_bench.cc)
  target_link_libraries(trace_bench PRIVATE mk_tracing mk_server benchmark::benchmark benchmark::benchmark_main)
endif()
