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
add_dependencies(mkcore mk_build_version)

# The request-head fuzz target; not built by default (see its source).
if(MK_FUZZ)
  target_compile_options(mkcore PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  add_executable(request_head_fuzz server/request_head_fuzz.cc)
  target_compile_options(request_head_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(request_head_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(request_head_fuzz PRIVATE mkcore)
endif()
