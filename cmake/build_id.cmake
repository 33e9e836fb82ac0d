# The build identifier: 40 lowercase hex characters fixed at build time. From a checkout it
# is the commit; otherwise a SHA-1 over the sources. Regenerated on every build, rewritten
# only when it changes.
set(CORVANE_GENERATED_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
add_custom_target(corvane_build_id
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}
          -DOUT=${CORVANE_GENERATED_DIR}/corvane_build_id.h
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/write_build_id.cmake
  BYPRODUCTS ${CORVANE_GENERATED_DIR}/corvane_build_id.h
  COMMENT "Build identifier")
