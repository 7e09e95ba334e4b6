# TORVA_SANITIZE=address,undefined or thread instruments every target of the
# build, our libraries and tests alike.
if(TORVA_SANITIZE)
  string(REPLACE "," ";" _torva_sanitizers "${TORVA_SANITIZE}")
  set(_torva_flags "-fsanitize=${TORVA_SANITIZE}" -fno-omit-frame-pointer)
  if("undefined" IN_LIST _torva_sanitizers)
    # GCC leaves float-to-integer overflow out of "undefined"; we want it.
    list(APPEND _torva_flags -fsanitize=float-cast-overflow -fno-sanitize-recover=all)
  endif()
  if("thread" IN_LIST _torva_sanitizers AND "address" IN_LIST _torva_sanitizers)
    message(FATAL_ERROR "TORVA_SANITIZE: thread cannot be combined with address")
  endif()
  add_compile_options(${_torva_flags})
  add_link_options(${_torva_flags})
endif()
