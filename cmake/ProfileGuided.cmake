# PLIM_PGO: the shipped build, optimised from a profile of its own benchmark scripts and
# linked as one program (link-time optimisation). "generate" builds an instrumented tree
# whose runs leave their counts beside the objects; "use" rebuilds the same tree from those
# counts. scripts/build-release runs both phases and the training between them.
set(PLIM_PGO "" CACHE STRING "Profile-guided build phase: generate, use, or empty for none")
if(PLIM_PGO STREQUAL "")
  return()
endif()
if(PLIM_SANITIZE)
  message(FATAL_ERROR "PLIM_PGO does not combine with a sanitizer build")
endif()
if(PLIM_PGO STREQUAL "generate")
  # Atomic counters: the loop and worker threads run the same code at once.
  add_compile_options(-fprofile-generate -fprofile-update=atomic)
  add_link_options(-fprofile-generate)
elseif(PLIM_PGO STREQUAL "use")
  # Code the training never ran (the window, desktop services) has no counts: built as usual.
  add_compile_options(-fprofile-use -fprofile-correction -Wno-missing-profile)
  add_link_options(-fprofile-use)
else()
  message(FATAL_ERROR "PLIM_PGO must be empty, generate or use (got '${PLIM_PGO}')")
endif()
set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
