# Compiler cache. Builds from clones in different folders share hits because the
# Makefile exports CCACHE_BASEDIR (the source root) and CCACHE_NOHASHDIR=1.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()
