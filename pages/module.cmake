# Repository pages: the tree page's data benchmark. Not run by CTest.
#
#   bench/make_big_repo.sh /tmp/tree.git 50000 3000 400 100   # 500 root entries
#   build/tree_page_bench /tmp/tree.git
find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(tree_page_bench ${CMAKE_SOURCE_DIR}/bench/tree_page_bench.cc)
  target_link_libraries(tree_page_bench PRIVATE mk_pages benchmark::benchmark)
endif()
