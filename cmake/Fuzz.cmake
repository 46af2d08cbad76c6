# libFuzzer targets, built with -DPELLUCIDSYNC_FUZZ=ON by clang. Each lands in the build's
# fuzz/ folder, where scripts/fuzz.sh runs it on its committed corpus.
if(PELLUCIDSYNC_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "PELLUCIDSYNC_FUZZ needs clang (CXX=clang++)")
endif()

# pellucidsync_fuzzer(NAME SOURCES...): the parsers under test outside the toolkit are listed
# among the sources, so that they carry the fuzzer's coverage instrumentation.
function(pellucidsync_fuzzer name)
  # The fuzz pass finds its targets by their corpora.
  if(NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
    message(FATAL_ERROR "${name} has no corpus in ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus")
  endif()
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE pellucidsync_protocol)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES AUTOMOC OFF
                                           RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
endfunction()
