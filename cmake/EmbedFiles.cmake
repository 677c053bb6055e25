# plim_embed_files(<target> TABLE <vfs-prefix> <source-dir> [TABLE ...])
# Packs every file below each source dir into the embedded file system of <target>,
# under <vfs-prefix>/<relative path>, one registration table per TABLE in the given order.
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
    endforeach()
    math(EXPR index "${index} + 1")
  endwhile()

  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_vfs")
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
