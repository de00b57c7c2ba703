# The trusted OpenPGP key. The deployment names its public-key file (as
# `gpg --export [--armor] KEYID` writes it) at configure time:
#   cmake -S . -B build -DMK_TRUSTED_PGP_KEY=/etc/keys/signing.asc
# and every build writes it into the key table compiled into mk_signatures.
# Without it the table is empty and no OpenPGP signature is judged (`valid`
# null). The converter refuses files that hold secret-key material.
set(MK_TRUSTED_PGP_KEY "" CACHE FILEPATH "Public key file of the one trusted OpenPGP key (empty: none)")

set(MK_PGP_KEY_TABLE ${CMAKE_BINARY_DIR}/generated/signatures/trusted_pgp_keys.cc)
set(mk_pgp_key_depends ${CMAKE_SOURCE_DIR}/signatures/pgp_key_table.py)
set(MK_BUILT_IN_PGP_KEY_COUNT 0)
if(MK_TRUSTED_PGP_KEY)
  get_filename_component(MK_TRUSTED_PGP_KEY ${MK_TRUSTED_PGP_KEY} ABSOLUTE)
  if(NOT EXISTS ${MK_TRUSTED_PGP_KEY})
    message(FATAL_ERROR "MK_TRUSTED_PGP_KEY names ${MK_TRUSTED_PGP_KEY}, which does not exist")
  endif()
  list(APPEND mk_pgp_key_depends ${MK_TRUSTED_PGP_KEY})
  set(MK_BUILT_IN_PGP_KEY_COUNT 1)
endif()
add_custom_command(
  OUTPUT ${MK_PGP_KEY_TABLE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/signatures
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/signatures/pgp_key_table.py ${MK_PGP_KEY_TABLE}
          "${MK_TRUSTED_PGP_KEY}"
  DEPENDS ${mk_pgp_key_depends}
  COMMENT "Writing the trusted OpenPGP key table"
  VERBATIM)
target_sources(mk_signatures PRIVATE ${MK_PGP_KEY_TABLE})
# The tests compare the table with what the build was given.
set_source_files_properties(${CMAKE_SOURCE_DIR}/signatures/signature_test.cc PROPERTIES
  COMPILE_DEFINITIONS "MK_BUILT_IN_PGP_KEY_COUNT=${MK_BUILT_IN_PGP_KEY_COUNT}")

# libFuzzer target over the commit parser and the signature check, in the
# fuzz build (CMakeLists.txt):
#   cmake --build build-fuzz --target signature_fuzz
#   mkdir -p /tmp/signature-corpus && build-fuzz/signature_fuzz -max_total_time=300 /tmp/signature-corpus
