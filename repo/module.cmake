# Repository store: the object-reading benchmark and fuzz target. Neither is
# run by CTest.

# Benchmark over a large repository made by bench/make_big_repo.sh:
#   bench/make_big_repo.sh /tmp/big.git
#   build/objects_bench /tmp/big.git
find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(objects_bench ${CMAKE_SOURCE_DIR}/repo/objects_bench.cc)
  target_link_libraries(objects_bench PRIVATE mk_repo benchmark::benchmark)
endif()

# libFuzzer target over the loose, pack-entry and delta readers, the commit,
# tree and tag parsers and the ref files, in the fuzz build (CMakeLists.txt):
#   cmake --build build-fuzz --target objects_fuzz
#   mkdir -p /tmp/objects-corpus && build-fuzz/objects_fuzz -max_total_time=60 /tmp/objects-corpus
if(MK_FUZZ)
  add_executable(objects_fuzz
    ${CMAKE_SOURCE_DIR}/repo/objects_fuzz.cc
    ${CMAKE_SOURCE_DIR}/repo/object_format.cc
    ${CMAKE_SOURCE_DIR}/repo/git_repo.cc
    ${CMAKE_SOURCE_DIR}/repo/objects.cc
    ${CMAKE_SOURCE_DIR}/repo/refs.cc
    ${CMAKE_SOURCE_DIR}/repo/inert_spans_fuzz.cc
    ${CMAKE_SOURCE_DIR}/support/error.cc
    ${CMAKE_SOURCE_DIR}/support/files.cc
    ${CMAKE_SOURCE_DIR}/support/log.cc
    ${CMAKE_SOURCE_DIR}/support/parse.cc
    ${CMAKE_SOURCE_DIR}/support/datetime.cc
    ${CMAKE_SOURCE_DIR}/support/wyhash.cc
    ${CMAKE_SOURCE_DIR}/support/strings.cc)
  target_include_directories(objects_fuzz PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(objects_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  target_link_options(objects_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(objects_fuzz PRIVATE SQLite::SQLite3 ZLIB::ZLIB)

  # Readers over the same store sources, each with its own fuzz target:
  #   build-fuzz/blame_fuzz -max_total_time=60 /tmp/blame-corpus
  #     the porcelain reader of `git blame -p` and the blame page's rows;
  #   build-fuzz/diff_rows_fuzz -max_total_time=60 /tmp/diff-rows-corpus
  #     the rows of a diff section, in the layouts that read no object.
  get_target_property(store_fuzz_sources objects_fuzz SOURCES)
  list(REMOVE_ITEM store_fuzz_sources ${CMAKE_SOURCE_DIR}/repo/objects_fuzz.cc)
  foreach(reader blame diff_rows)
    mk_fuzz_target(${reader}_fuzz ${store_fuzz_sources} repo/${reader}_fuzz.cc repo/${reader}.cc support/memory.cc)
    target_link_libraries(${reader}_fuzz PRIVATE ZLIB::ZLIB)
  endforeach()
  add_dependencies(fuzz objects_fuzz)
endif()

# The chunked body decoder (it reads what a client sends as a push):
#   build-fuzz/chunked_fuzz -max_total_time=60
mk_fuzz_target(chunked_fuzz repo/chunked_fuzz.cc repo/chunked.cc support/error.cc support/log.cc
               support/strings.cc)

# The pkt-line check of Git request bodies (it reads what a client sends to
# the backend):
#   build-fuzz/pkt_line_fuzz -max_total_time=60
mk_fuzz_target(pkt_line_fuzz repo/pkt_line_fuzz.cc repo/pkt_line.cc)
