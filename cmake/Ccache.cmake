# Compiler cache. Builds from clones in different folders share hits because the
# Makefile exports CCACHE_BASEDIR (the source root) and CCACHE_NOHASHDIR=1.
# Not for the profile-guided phases: a cached compile names the source by a path relative to
# the base folder, which changes the per-function checksums GCC keeps in a profile, so the
# profile-fed build would refuse the instrumented build's counts.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER AND PLIM_PGO STREQUAL "")
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()
