# Which libraries the executables carry inside instead of loading at start.
#
# A short script run is dominated by the dynamic loader, not by the script: every shared
# library costs a file mapping, its symbol bindings and copy-on-write pages for its
# relocated data, and libcrypto (thousands of bound symbols) and libstdc++ cost the most.
# Linked statically, only the parts that are used come along and nothing is bound at
# start.
#
# PLIM_STATIC_DEPS (on outside sanitizer builds, whose runtimes want the shared libraries):
# OpenSSL, zlib and zstd come from their static archives and fmt is compiled into its users
# (header-only mode), so the linker's --as-needed drops libfmt from executables that do not
# also load spdlog; libuv and http_parser (the event library's) come from their static
# archives too, so a program that never starts a loop pays nothing for them at start.
# Include before the find_package calls of those libraries.
#
# plim_fast_start_tool(<target>...) also links libstdc++ and libgcc statically into the given
# executables and links them at a fixed address. Use it only for tools that load no other
# C++ shared library (the web view kit and spdlog bring the shared libstdc++ along, and two
# copies of it in one process must never meet) and that do not need the address
# randomisation of a position-independent executable: such an executable must write every
# page of its relocated tables (mostly OpenSSL's, over 100 pages) before main, a fixed one
# reads them from the file only when used. The host executable stays position-independent.
# libcurl, opened at run time by the system HTTP client, still brings its own shared libssl
# and libcrypto: the two copies share no objects, and both read the same system
# configuration and CA paths.

if(PLIM_SANITIZE)
  set(static_default OFF)
else()
  set(static_default ON)
endif()
option(PLIM_STATIC_DEPS "Link OpenSSL, zlib, zstd, fmt, libuv and http_parser into the executables" ${static_default})

if(PLIM_STATIC_DEPS)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(ZLIB_USE_STATIC_LIBS ON)
  # An executable that exports its symbols (GTK's gmodule asks for --export-dynamic) would
  # otherwise offer its OpenSSL to libcurl's shared libssl and libcrypto, which would then
  # bind part of their calls to this copy and mix the two copies' state.
  add_link_options(LINKER:--exclude-libs,libssl.a:libcrypto.a:libz.a:libzstd.a:libuv_a.a:libhttp_parser.a)
  set(library_suffix "\\.a$")
else()
  set(library_suffix "\\.so")
endif()
# A build folder configured with the other choice still caches the other files: look again.
foreach(cached OPENSSL_SSL_LIBRARY OPENSSL_CRYPTO_LIBRARY ZLIB_LIBRARY_RELEASE ZLIB_LIBRARY_DEBUG HTTP_PARSER_LIBRARY
               pkgcfg_lib_LIBUV_uv)
  if(${cached} AND NOT ${cached} MATCHES "${library_suffix}")
    unset(${cached} CACHE)
  endif()
endforeach()
if(PLIM_STATIC_DEPS)
  # Seeded before the event library looks for them: http_parser's own find_library and the
  # library path that pkg-config's imported target for libuv keeps.
  find_library(HTTP_PARSER_LIBRARY NAMES libhttp_parser.a REQUIRED)
  find_library(pkgcfg_lib_LIBUV_uv NAMES libuv_a.a REQUIRED)
endif()

# zstd's package names both of its forms; plim::zstd is the one chosen here.
macro(plim_select_zstd)
  add_library(plim::zstd INTERFACE IMPORTED)
  if(PLIM_STATIC_DEPS)
    target_link_libraries(plim::zstd INTERFACE zstd::libzstd_static)
  else()
    target_link_libraries(plim::zstd INTERFACE zstd::libzstd_shared)
  endif()
endmacro()

macro(plim_select_fmt)
  if(PLIM_STATIC_DEPS)
    set_property(TARGET fmt::fmt APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
  endif()
endmacro()

# plim_linked_static_libraries(<target> <out>): the project's own static and object
# libraries that <target> links, directly or through other libraries.
function(plim_linked_static_libraries target out)
  set(seen "")
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending current)
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(linked ${current} ${property})
      if(NOT linked)
        continue()
      endif()
      foreach(library IN LISTS linked)
        # A static library's private dependencies reach its users as $<LINK_ONLY:...>.
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" library "${library}")
        if(NOT TARGET "${library}")
          continue()
        endif()
        get_target_property(aliased ${library} ALIASED_TARGET)
        if(aliased)
          set(library ${aliased})
        endif()
        get_target_property(imported ${library} IMPORTED)
        get_target_property(type ${library} TYPE)
        if(imported OR NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|INTERFACE_LIBRARY)$"
           OR library IN_LIST seen)
          continue()
        endif()
        list(APPEND seen ${library})
        list(APPEND pending ${library})
      endforeach()
    endforeach()
  endwhile()
  set(libraries "")
  foreach(library IN LISTS seen)
    get_target_property(type ${library} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND libraries ${library})
    endif()
  endforeach()
  set(${out} ${libraries} PARENT_SCOPE)
endfunction()

function(plim_fast_start_tool)
  if(NOT PLIM_STATIC_DEPS)
    return()
  endif()
  find_program(PLIM_GOLD ld.gold)
  foreach(target IN LISTS ARGN)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -no-pie)
    # cmake/<target>.order lists the sections of what a start runs, static initialisers
    # first (bench/startup_bench_order.sh writes it); gold places them first, in one run of
    # pages. gold, because it takes archive members in command-line order as the default
    # linker does: lld would take a weak copy of a library function from an earlier archive
    # and drag in that member's dependencies (the logger's shared library among them).
    # Names it does not know (older or newer code) are skipped, so a stale list costs
    # speed, never correctness.
    set(order_file ${PROJECT_SOURCE_DIR}/cmake/${target}.order)
    if(PLIM_GOLD AND EXISTS ${order_file})
      # Every library the tool links gets a section per function, so that the linker can
      # gather what a start runs into a few neighbouring pages: scattered over the whole
      # text, that code costs a page fault for nearly every page it touches, and page
      # faults, not instructions, dominate a start on a virtual machine. All of them,
      # because a start runs code of nearly every layer (the loop hooks of the file
      # system, network and worker layers run in every context).
      plim_linked_static_libraries(${target} libraries)
      foreach(library IN LISTS libraries ITEMS ${target})
        target_compile_options(${library} PRIVATE -ffunction-sections)
      endforeach()
      target_link_options(${target} PRIVATE -fuse-ld=gold LINKER:--section-ordering-file=${order_file})
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${order_file})
    endif()
  endforeach()
endfunction()
