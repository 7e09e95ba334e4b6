# Warning flags for our own targets only (no global CMAKE_CXX_FLAGS edits).
function(torva_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(TORVA_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
