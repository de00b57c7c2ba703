# Repository pages: the tree page's, the code search's, the history's and the
# archive's data benchmarks.
# Not run by CTest.
#
#   bench/make_big_repo.sh /tmp/tree.git 50000 3000 400 100   # 500 root entries
#   build/tree_page_bench /tmp/tree.git
#   bench/code_search.sh build 20000 150 3 /tmp/search.git
#   build/code_search_bench /tmp/search.git
#   build/history_bench /tmp/hist.git   (see the file's head)
#   build/archive_bench /tmp/hist.git
find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(tree_page_bench ${CMAKE_SOURCE_DIR}/bench/tree_page_bench.cc)
  target_link_libraries(tree_page_bench PRIVATE mk_pages benchmark::benchmark)
  add_executable(code_search_bench ${CMAKE_SOURCE_DIR}/bench/code_search_bench.cc)
  target_link_libraries(code_search_bench PRIVATE mk_pages benchmark::benchmark)
  add_executable(history_bench ${CMAKE_SOURCE_DIR}/bench/history_bench.cc)
  target_link_libraries(history_bench PRIVATE mk_pages benchmark::benchmark)
  add_executable(archive_bench ${CMAKE_SOURCE_DIR}/bench/archive_bench.cc)
  target_link_libraries(archive_bench PRIVATE mk_pages benchmark::benchmark)
endif()
