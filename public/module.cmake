# Embeds the built-in static files: package files from node_modules (each
# checked against the sha256 recorded in public/assets.list), files generated
# from them, and the site's own files from public/src.

find_program(MK_NODE node)
if(NOT MK_NODE)
  message(FATAL_ERROR "node is needed to embed the static files: run scripts/setup")
endif()

# The package files come from npm at the versions package-lock.json pins.
# Install them here when node_modules does not match the lock (the stamp
# holds the hash of the lock it was installed from; scripts/setup writes the
# same stamp), so that a plain cmake run builds from a clean clone too.
set(MK_NODE_STAMP ${CMAKE_SOURCE_DIR}/node_modules/.lock-stamp)
file(SHA256 ${CMAKE_SOURCE_DIR}/package-lock.json mk_lock_hash)
set(mk_stamp_hash "")
if(EXISTS ${MK_NODE_STAMP})
  file(STRINGS ${MK_NODE_STAMP} mk_stamp_hash LIMIT_COUNT 1)
endif()
if(NOT mk_stamp_hash STREQUAL mk_lock_hash)
  find_program(MK_NPM npm)
  if(NOT MK_NPM)
    message(FATAL_ERROR "npm is needed to fetch the pinned front-end packages: run scripts/setup")
  endif()
  message(STATUS "Installing the pinned npm packages (npm ci)")
  execute_process(COMMAND ${MK_NPM} ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} RESULT_VARIABLE mk_npm_rc)
  if(NOT mk_npm_rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed (${mk_npm_rc})")
  endif()
  file(WRITE ${MK_NODE_STAMP} "${mk_lock_hash}\n")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/package-lock.json)

set(MK_ASSETS_OUT ${CMAKE_BINARY_DIR}/generated/public)
file(GLOB MK_PUBLIC_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/public/src/*)
add_custom_command(
  OUTPUT ${MK_ASSETS_OUT}/assets_data.cc
  COMMAND ${MK_NODE} ${CMAKE_SOURCE_DIR}/tools/embed_assets.mjs
          --root ${CMAKE_SOURCE_DIR} --out ${MK_ASSETS_OUT}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/embed_assets.mjs
          ${CMAKE_SOURCE_DIR}/public/assets.list
          ${CMAKE_SOURCE_DIR}/package-lock.json
          ${MK_NODE_STAMP}
          ${MK_PUBLIC_SOURCES}
  COMMENT "Embedding the built-in static files"
  VERBATIM)
target_sources(mk_public PRIVATE ${MK_ASSETS_OUT}/assets_data.cc)
