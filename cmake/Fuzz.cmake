# libFuzzer targets (`make sanitize` builds them in its AddressSanitizer
# build and runs each for a bounded number of inputs as a test). clang links
# libFuzzer with -fsanitize=fuzzer; g++ links clang's libFuzzer runtime and
# guides it by the comparisons it traces (the value profile). Without that
# runtime a target replays its corpus once.
option(QUILLMOOR_FUZZ "Build the fuzz targets and test them" OFF)
set(QUILLMOOR_FUZZ_RUNS 20000 CACHE STRING "Inputs each fuzz target tries in its test")
if(QUILLMOOR_FUZZ)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(fuzz_coverage -fsanitize=fuzzer-no-link)
    set(fuzz_runtime -fsanitize=fuzzer)
  else()
    file(GLOB fuzz_runtimes /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-${CMAKE_SYSTEM_PROCESSOR}.a)
    set(fuzz_coverage "")
    set(fuzz_runtime "")
    if(fuzz_runtimes)
      list(SORT fuzz_runtimes COMPARE NATURAL)
      list(GET fuzz_runtimes -1 fuzz_runtime)
      set(fuzz_coverage -fsanitize-coverage=trace-cmp)
    else()
      message(STATUS "No libFuzzer runtime: the fuzz targets replay their corpus")
    endif()
  endif()
endif()

# One fuzz target of `source`, linked with `libraries`, and its test (named
# Fuzz.<name> unless TEST_NAME says otherwise): a fixed seed over the corpus
# folders, so that every run tries the same inputs, QUILLMOOR_FUZZ_RUNS of
# them unless RUNS says fewer for a target whose inputs are slow to try.
function(quillmoor_add_fuzz_target name source)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "TEST_NAME;RUNS" "LIBRARIES;CORPUS")
  if(NOT arg_TEST_NAME)
    set(arg_TEST_NAME Fuzz.${name})
  endif()
  if(NOT arg_RUNS OR arg_RUNS GREATER QUILLMOOR_FUZZ_RUNS)
    set(arg_RUNS ${QUILLMOOR_FUZZ_RUNS})
  endif()
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES})
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/graphics-engine/fuzz/gcc_trace_stubs.cpp)
  endif()
  if(fuzz_runtime)
    target_link_libraries(${name} PRIVATE ${fuzz_runtime})
  else()
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/graphics-engine/fuzz/replay_main.cpp)
  endif()
  # libFuzzer writes the inputs it finds into the first folder: one of the
  # build's, so that a run never adds files to the tree's corpora.
  set(found ${CMAKE_CURRENT_BINARY_DIR}/fuzz-found-${name})
  file(MAKE_DIRECTORY ${found})
  add_test(NAME ${arg_TEST_NAME} COMMAND ${name} -runs=${arg_RUNS} -seed=1 -use_value_profile=1 -timeout=30
    -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/fuzz-crash-${name}- ${found} ${arg_CORPUS})
endfunction()
