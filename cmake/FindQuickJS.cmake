# Builds quickjs-ng from the sources that Debian's qjs-src package puts in /usr/src/quickjs-ng.
# Provides the static library target QuickJS::qjs and QuickJS_VERSION.
set(QJS_SRC_DIR "/usr/src/quickjs-ng" CACHE PATH "quickjs-ng sources (Debian package qjs-src)")

set(_qjs_files quickjs.c libregexp.c libunicode.c dtoa.c quickjs-libc.c quickjs.h)
foreach(_f IN LISTS _qjs_files)
  if(NOT EXISTS "${QJS_SRC_DIR}/${_f}")
    message(FATAL_ERROR "quickjs-ng sources not found: ${QJS_SRC_DIR}/${_f} is missing. "
                        "Run scripts/setup (it installs Debian's qjs-src package).")
  endif()
endforeach()

file(STRINGS "${QJS_SRC_DIR}/quickjs.h" _qjs_ver REGEX "^#define QJS_VERSION_(MAJOR|MINOR|PATCH) ")
string(REGEX REPLACE ".*MAJOR ([0-9]+).*" "\\1" _qjs_major "${_qjs_ver}")
string(REGEX REPLACE ".*MINOR ([0-9]+).*" "\\1" _qjs_minor "${_qjs_ver}")
string(REGEX REPLACE ".*PATCH ([0-9]+).*" "\\1" _qjs_patch "${_qjs_ver}")
set(QuickJS_VERSION "${_qjs_major}.${_qjs_minor}.${_qjs_patch}")

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(QuickJS REQUIRED_VARS QJS_SRC_DIR VERSION_VAR QuickJS_VERSION)

if(QuickJS_FOUND AND NOT TARGET QuickJS::qjs)
  find_package(Threads REQUIRED)
  # quickjs_unit.c compiles quickjs.c together with the host's reads of engine internals.
  add_library(qjs STATIC
    ${CMAKE_CURRENT_LIST_DIR}/quickjs_unit.c ${QJS_SRC_DIR}/libregexp.c ${QJS_SRC_DIR}/libunicode.c
    ${QJS_SRC_DIR}/dtoa.c ${QJS_SRC_DIR}/quickjs-libc.c)
  target_compile_definitions(qjs PRIVATE _GNU_SOURCE)
  # The engine's string loops (the ASCII scans behind every string made from or read as
  # UTF-8) vectorise only under the dynamic cost model; at -O2 they run a byte at a time.
  target_compile_options(qjs PRIVATE -w $<$<C_COMPILER_ID:GNU>:-fvect-cost-model=dynamic>)
  # The library is built position-independent and linked statically, so nothing can
  # interpose its exported functions: saying so lets the compiler inline and call directly
  # the ones the interpreter uses on every operation (value freeing, property lookup).
  # -O3 inlines further into the interpreter loop. Together, on a script workload, about
  # 11% fewer instructions and 8% fewer cycles (cache and branch model) than -O2.
  target_compile_options(qjs PRIVATE $<$<C_COMPILER_ID:GNU,Clang>:-fno-semantic-interposition>
                                     $<$<CONFIG:Release,RelWithDebInfo>:-O3>)
  # Sanitizer builds leave our own code unoptimised for exact reports, but the engine's
  # interpreter at -O0 runs scripts several times slower than at -O1, which keeps every
  # check: script-heavy tests spent minutes there.
  if(PLIM_SANITIZE AND CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(qjs PRIVATE -O1)
  endif()
  target_include_directories(qjs SYSTEM PUBLIC ${QJS_SRC_DIR})
  target_link_libraries(qjs PUBLIC m Threads::Threads ${CMAKE_DL_LIBS})
  add_library(QuickJS::qjs ALIAS qjs)
endif()
