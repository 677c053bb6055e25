# plim_embed_files(<target> [COMPILE_SCRIPTS <script-name>] TABLE <vfs-prefix> <source-dir> [TABLE ...])
# Packs every file below each source dir into the embedded file system of <target>,
# under <vfs-prefix>/<relative path>, one registration table per TABLE in the given order.
# With COMPILE_SCRIPTS, every .js file is also compiled at build time into a bytecode
# artifact packed beside it, uncompressed, as <vfs-prefix>/<relative path>.qbc, so the
# script is neither parsed nor decompressed again in every context that runs it. The artifact's script name (the file name
# that stack traces show) is <script-name> with @NAME@ replaced by the relative path
# without ".js", e.g. "<node:@NAME@>".
# For a library target, code of the library must call the generated
# `extern "C" bool <target>_vfs_linked()` (target name made a C identifier), so that the
# tables are linked into every program that links the library.
function(plim_embed_files target)
  set(list_text "")
  set(deps "")
  set(index 0)
  set(args ${ARGN})
  list(LENGTH args n)
  set(i 0)
  set(script_name "")
  list(GET args 0 first)
  if(first STREQUAL "COMPILE_SCRIPTS")
    list(GET args 1 script_name)
    set(i 2)
  endif()
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_vfs")
  while(i LESS n)
    list(GET args ${i} kw)
    if(NOT kw STREQUAL "TABLE")
      message(FATAL_ERROR "plim_embed_files: expected TABLE, got '${kw}'")
    endif()
    math(EXPR i "${i} + 1")
    list(GET args ${i} prefix)
    math(EXPR i "${i} + 1")
    list(GET args ${i} dir)
    math(EXPR i "${i} + 1")
    file(GLOB_RECURSE files LIST_DIRECTORIES false CONFIGURE_DEPENDS RELATIVE "${dir}" "${dir}/*")
    list(SORT files)
    foreach(rel IN LISTS files)
      if(prefix STREQUAL "")
        set(vpath "${rel}")
      else()
        set(vpath "${prefix}/${rel}")
      endif()
      string(APPEND list_text "${index}\t${vpath}\t${dir}/${rel}\n")
      list(APPEND deps "${dir}/${rel}")
      if(script_name AND rel MATCHES "\\.js$")
        string(REGEX REPLACE "\\.js$" "" stem "${rel}")
        string(REPLACE "@NAME@" "${stem}" name "${script_name}")
        set(compiled "${out_dir}/compiled/${rel}.qbc")
        get_filename_component(compiled_dir "${compiled}" DIRECTORY)
        file(MAKE_DIRECTORY "${compiled_dir}")
        add_custom_command(
          OUTPUT "${compiled}"
          COMMAND qbc_compile --script "${dir}/${rel}" "${name}" "${compiled}"
          DEPENDS qbc_compile "${dir}/${rel}"
          COMMENT "Compiling ${rel} of ${target}"
          VERBATIM)
        string(APPEND list_text "${index}\t${vpath}.qbc\t${compiled}\traw\n")
        list(APPEND deps "${compiled}")
      endif()
    endforeach()
    math(EXPR index "${index} + 1")
  endwhile()

  set(sym "${target}_vfs")
  string(MAKE_C_IDENTIFIER "${sym}" sym)
  file(MAKE_DIRECTORY "${out_dir}")
  file(CONFIGURE OUTPUT "${out_dir}/files.list" CONTENT "${list_text}")
  add_custom_command(
    OUTPUT "${out_dir}/${sym}.S" "${out_dir}/${sym}.cc" "${out_dir}/${sym}.bin"
    COMMAND vfs_pack "${out_dir}/files.list" "${out_dir}" "${sym}"
    DEPENDS vfs_pack "${out_dir}/files.list" ${deps}
    COMMENT "Packing embedded files of ${target}"
    VERBATIM)
  set_source_files_properties("${out_dir}/${sym}.S" PROPERTIES OBJECT_DEPENDS "${out_dir}/${sym}.bin")
  target_sources(${target} PRIVATE "${out_dir}/${sym}.S" "${out_dir}/${sym}.cc")
endfunction()
