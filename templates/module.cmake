# templates/module.cmake: the template compiler (a host tool built from
# tools/vimoc) and the page writers it makes from templates/src/*.vimo.
#
# For a source templates/src/P.vimo the build runs
#   vimoc --source templates/src/P.vimo --name P
#         --context-header templates/context/P.h --context-type mk::<P>Context
#         --helpers templates/lib/helpers.list --out-dir <build>/generated/vimo
# and compiles the generated <build>/generated/vimo/P.cc into mk_templates. <P> is
# the name in upper camel case ("repo_settings3" -> RepoSettings3Context,
# "404" -> Page404Context). Handlers include "vimo/P.h" and call
# mk::vimo::compile(alloc, body, context).

add_executable(vimoc
  ${CMAKE_SOURCE_DIR}/tools/vimoc/main.cc
  ${CMAKE_SOURCE_DIR}/tools/vimoc/parser.cc
  ${CMAKE_SOURCE_DIR}/tools/vimoc/codegen.cc
  # Text literals are escaped when the writers are built, by the same
  # escaper and table that the server runs.
  ${CMAKE_SOURCE_DIR}/templates/lib/escape.cc
  ${CMAKE_SOURCE_DIR}/support/utf8.cc
  ${CMAKE_SOURCE_DIR}/support/error.cc
  ${CMAKE_SOURCE_DIR}/markdown/entities.cc
  ${CMAKE_SOURCE_DIR}/markdown/entities_data.cc)
target_include_directories(vimoc PRIVATE ${CMAKE_SOURCE_DIR})

option(MK_TEMPLATE_RELEASE "Keep the bodies of {#if release} in the page writers" ON)

set(MK_VIMO_OUT ${CMAKE_BINARY_DIR}/generated/vimo)
file(MAKE_DIRECTORY ${MK_VIMO_OUT})
set(MK_VIMO_HELPERS ${CMAKE_SOURCE_DIR}/templates/lib/helpers.list)
# Frames shared by several pages ({#frame "name.vimo" "row"}) and pieces
# ({#piece "name.vimo"}); every page is rebuilt when one changes.
set(MK_VIMO_FRAMES_DIR ${CMAKE_SOURCE_DIR}/templates/src/frames)
file(GLOB MK_VIMO_FRAMES CONFIGURE_DEPENDS ${MK_VIMO_FRAMES_DIR}/*.vimo)

# mk_vimo_camel(<name> <out-var>): "user_settings3" -> UserSettings3.
function(mk_vimo_camel NAME OUT_VAR)
  # (Not REGEX REPLACE with "^": CMake applies it again after every match.)
  set(id "${NAME}")
  if(id MATCHES "^[0-9]")
    set(id "page${id}")
  endif()
  string(REPLACE "_" ";" parts "${id}")
  set(result "")
  foreach(part IN LISTS parts)
    string(SUBSTRING "${part}" 0 1 first)
    string(TOUPPER "${first}" first)
    string(SUBSTRING "${part}" 1 -1 rest)
    string(APPEND result "${first}${rest}")
  endforeach()
  set(${OUT_VAR} "${result}" PARENT_SCOPE)
endfunction()

# mk_vimo_compile(<name> <source> <context header> <context type> <out-var>
#                 [HELPERS <list>...]): adds the build step, sets <out-var>
# to the generated .cc.
function(mk_vimo_compile NAME SOURCE CONTEXT_HEADER CONTEXT_TYPE OUT_VAR)
  cmake_parse_arguments(ARG "" "" "HELPERS" ${ARGN})
  set(helper_args)
  foreach(list IN LISTS MK_VIMO_HELPERS ARG_HELPERS)
    list(APPEND helper_args --helpers ${list})
  endforeach()
  add_custom_command(
    OUTPUT ${MK_VIMO_OUT}/${NAME}.h ${MK_VIMO_OUT}/${NAME}.cc
    COMMAND vimoc --source ${SOURCE} --name ${NAME}
            --context-header ${CONTEXT_HEADER} --context-type ${CONTEXT_TYPE}
            --out-dir ${MK_VIMO_OUT} --release $<BOOL:${MK_TEMPLATE_RELEASE}>
            --frames-dir ${MK_VIMO_FRAMES_DIR} ${helper_args}
    DEPENDS vimoc ${SOURCE} ${MK_VIMO_HELPERS} ${ARG_HELPERS} ${MK_VIMO_FRAMES}
    COMMENT "Compiling template ${NAME}"
    VERBATIM)
  set(${OUT_VAR} ${MK_VIMO_OUT}/${NAME}.cc PARENT_SCOPE)
endfunction()

# The page sources. Four sources are kept for reference only and never
# compiled: nothing serves the issue pages.
set(MK_VIMO_UNTRANSLATED issues3 issue3 new_issue3 labels3)
file(GLOB MK_VIMO_PAGES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/templates/src/*.vimo)
foreach(source IN LISTS MK_VIMO_PAGES)
  get_filename_component(name ${source} NAME_WE)
  if(name IN_LIST MK_VIMO_UNTRANSLATED)
    continue()
  endif()
  mk_vimo_camel(${name} camel)
  mk_vimo_compile(${name} ${source} templates/context/${name}.h mk::${camel}Context generated)
  target_sources(mk_templates PRIVATE ${generated})
endforeach()

# Sources that exercise every construct of the language, for the tests only.
set(MK_VIMO_TEST_SOURCES)
foreach(name constructs fragment repo_frame slip)
  mk_vimo_camel(${name} camel)
  mk_vimo_compile(${name} ${CMAKE_SOURCE_DIR}/templates/testdata/${name}.vimo
                  templates/testdata/${name}_context.h mk::test::${camel}Context generated
                  HELPERS ${CMAKE_SOURCE_DIR}/templates/testdata/helpers.list)
  list(APPEND MK_VIMO_TEST_SOURCES ${generated})
endforeach()

# The site page frame, written once for each row of its table, for the
# tests. All share one context; the not-found page's adds its footer's
# values.
foreach(row index3 user3 user_settings3 new_repo3 404)
  set(name account_frame_${row})
  mk_vimo_camel(${name} camel)
  mk_vimo_compile(${name} ${CMAKE_SOURCE_DIR}/templates/testdata/${name}.vimo
                  templates/testdata/account_frame_context.h mk::test::${camel}Context generated
                  HELPERS ${CMAKE_SOURCE_DIR}/templates/testdata/helpers.list)
  list(APPEND MK_VIMO_TEST_SOURCES ${generated})
endforeach()

# The test binary is made after the modules are read; attach to it then.
# Without GoogleTest there is none.
if(GTest_FOUND)
cmake_language(EVAL CODE "
  cmake_language(DEFER CALL target_sources templates_test PRIVATE ${MK_VIMO_TEST_SOURCES})
  cmake_language(DEFER CALL add_dependencies templates_test vimoc)
  cmake_language(DEFER CALL target_compile_definitions templates_test PRIVATE
    MK_VIMOC_BIN=\"$<TARGET_FILE:vimoc>\" MK_CXX_COMPILER=\"${CMAKE_CXX_COMPILER}\")
")
endif()
