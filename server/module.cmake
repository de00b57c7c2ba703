# The request-head parser's fuzz target, over the server library (see the
# fuzz build in CMakeLists.txt).
mk_fuzz_target(request_head_fuzz server/request_head_fuzz.cc)
if(MK_FUZZ)
  target_link_libraries(request_head_fuzz PRIVATE mk_server)
endif()
