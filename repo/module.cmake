# Repository store: the object-reading benchmark (not run by CTest) and the
# fuzz targets (CTest replays their seeds).

# Benchmark over a large repository made by bench/make_big_repo.sh:
#   bench/make_big_repo.sh /tmp/big.git
#   build/objects_bench /tmp/big.git
find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(objects_bench ${CMAKE_SOURCE_DIR}/repo/objects_bench.cc)
  target_link_libraries(objects_bench PRIVATE mk_repo benchmark::benchmark)
endif()

# Fuzz targets (see the fuzz build in CMakeLists.txt), over mk_repo:
#   build-fuzz/objects_fuzz -max_total_time=60 /tmp/objects-corpus repo/fuzz_seeds/objects_fuzz
#     the loose, pack-entry and delta readers, the commit, tree and tag
#     parsers and the ref files;
#   build-fuzz/object_start_fuzz -max_total_time=60 /tmp/object-start-corpus repo/fuzz_seeds/object_start_fuzz
#     the partial reader (the start of an object, a delta built that far
#     from its base) against the whole one, and the tag heads of the lists;
#   build-fuzz/blame_fuzz -max_total_time=60 /tmp/blame-corpus
#     the porcelain reader of `git blame -p` and the blame page's rows;
#   build-fuzz/diff_rows_fuzz -max_total_time=60 /tmp/diff-rows-corpus
#     the rows of a diff section, in the layouts that read no object;
#   build-fuzz/chunked_fuzz -max_total_time=60
#     the chunked body decoder (it reads what a client sends as a push);
#   build-fuzz/pkt_line_fuzz -max_total_time=60
#     the pkt-line check of Git request bodies (it reads what a client
#     sends to the backend).
# (mkdir the corpus folder first: libFuzzer writes what it finds there.)

# The objects target works in a scratch folder of the temporary directory,
# which no run may leave behind (the replay in the ordinary build, a short
# libFuzzer run from no corpus, so that it writes none, in the fuzz build).
if(MK_FUZZ)
  add_test(NAME FuzzSeeds.objects_fuzz_scratch COMMAND sh ${CMAKE_SOURCE_DIR}/repo/objects_fuzz_scratch_test.sh
           $<TARGET_FILE:objects_fuzz> -seed=1 -runs=1000)
else()
  add_test(NAME FuzzReplay.objects_fuzz_scratch COMMAND sh ${CMAKE_SOURCE_DIR}/repo/objects_fuzz_scratch_test.sh
           $<TARGET_FILE:objects_fuzz_replay> ${CMAKE_SOURCE_DIR}/repo/fuzz_seeds/objects_fuzz)
endif()
