# The build's identity (buildVersion), regenerated from the Git history at
# every build.
string(TOLOWER "${CMAKE_CXX_COMPILER_ID}${CMAKE_CXX_COMPILER_VERSION}" MK_TOOLCHAIN_TAG)
set(MK_BUILD_VERSION_H ${CMAKE_BINARY_DIR}/generated/build_version.h)
set(MK_BUILD_VERSION_ARGS -DSRC=${CMAKE_SOURCE_DIR} -DOUT=${MK_BUILD_VERSION_H} -DTAG=${MK_TOOLCHAIN_TAG}
    -P ${CMAKE_SOURCE_DIR}/support/build_version.cmake)
# Once at configure time, so the header exists before the first build.
execute_process(COMMAND ${CMAKE_COMMAND} ${MK_BUILD_VERSION_ARGS})
add_custom_target(mk_build_version
  COMMAND ${CMAKE_COMMAND} ${MK_BUILD_VERSION_ARGS}
  BYPRODUCTS ${MK_BUILD_VERSION_H}
  COMMENT "Build version"
  VERBATIM)
add_dependencies(mk_support mk_build_version)

# Unicode 17.0 tables, generated from the data files in support/unicode-data/
# by tools/gen_unicode_tables.py into constant arrays compiled into
# mk_support.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(MK_UNICODE_DATA ${CMAKE_SOURCE_DIR}/support/unicode-data)
set(MK_UNICODE_TABLES ${CMAKE_BINARY_DIR}/generated/support/unicode_tables.cc)
add_custom_command(
  OUTPUT ${MK_UNICODE_TABLES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/support
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/gen_unicode_tables.py
          ${MK_UNICODE_DATA} ${CMAKE_SOURCE_DIR}/support/unicode.h ${MK_UNICODE_TABLES}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/gen_unicode_tables.py
          ${CMAKE_SOURCE_DIR}/support/unicode.h
          ${MK_UNICODE_DATA}/UnicodeData.txt
          ${MK_UNICODE_DATA}/CompositionExclusions.txt
          ${MK_UNICODE_DATA}/DerivedNormalizationProps.txt
          ${MK_UNICODE_DATA}/ArabicShaping.txt
          ${MK_UNICODE_DATA}/Scripts.txt
          ${MK_UNICODE_DATA}/idna/IdnaMappingTable.txt
  COMMENT "Generating the Unicode 17.0 tables"
  VERBATIM)
target_sources(mk_support PRIVATE ${MK_UNICODE_TABLES})

# Speed of IDNA processing (Google Benchmark). Not part of the test suite:
#   cmake --build build --target idna_bench && build/idna_bench
find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(idna_bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/support/idna_bench.cc)
  target_link_libraries(idna_bench PRIVATE mk_support benchmark::benchmark benchmark::benchmark_main)
endif()

# Cost of the costly queue's steps as it grows (Google Benchmark). Not part
# of the test suite:
#   cmake --build build --target costly_queue_bench && build/costly_queue_bench
if(benchmark_FOUND)
  add_executable(costly_queue_bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/support/costly_queue_bench.cc)
  target_link_libraries(costly_queue_bench PRIVATE mk_support benchmark::benchmark benchmark::benchmark_main)
endif()
