# PLIM_SANITIZE: "address" (ASan + UBSan), "thread" (TSan) or "fuzzer" (clang: ASan + UBSan with
# libFuzzer's coverage; only the fuzz targets link libFuzzer itself); set by the presets.
set(PLIM_SANITIZE "" CACHE STRING "Sanitizer build: address, thread or fuzzer")
if(PLIM_SANITIZE STREQUAL "address")
  # Without the vptr check: it probes memory through a pipe the first time it meets a class at
  # a call, and in a process out of descriptors (which the tests drive servers into) the pipe
  # fails and it reports sound objects as corrupt.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  # The undefined-behaviour checks keep a pointer-laden record per check, so each executable
  # carries millions of relative relocations (over 130 MB apiece as RELA entries); packed,
  # they take a few MB, and the build folder shrinks by a fifth.
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr LINKER:-z,pack-relative-relocs)
elseif(PLIM_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(PLIM_SANITIZE STREQUAL "fuzzer")
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT PLIM_SANITIZE STREQUAL "")
  message(FATAL_ERROR "PLIM_SANITIZE must be empty, address, thread or fuzzer (got '${PLIM_SANITIZE}')")
endif()
