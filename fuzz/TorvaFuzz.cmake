# TORVA_FUZZ=ON builds the libFuzzer targets of fuzz/. It needs clang and is
# meant for a build directory of its own (scripts/fuzz makes build-fuzz);
# every target of that build gets the fuzzer's coverage instrumentation, so
# the libraries under test are explored, not only the fuzz drivers.
option(TORVA_FUZZ "Build the libFuzzer targets in fuzz/ (clang only)" OFF)
if(TORVA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TORVA_FUZZ needs clang (CXX=clang++ CC=clang)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
