# kestrix_embed_files(OUT_VAR NAMESPACE DIR FILE...): a C++ source per file of
# DIR, generated at build time, that defines `extern const char ID[]` in
# NAMESPACE with the file's bytes (ID: the file name as a C identifier, e.g.
# page.html -> page_html). OUT_VAR receives the sources to compile in.
function(kestrix_embed_files out_var namespace dir)
  set(sources)
  foreach(file IN LISTS ARGN)
    string(MAKE_C_IDENTIFIER "${file}" name)
    set(generated "${CMAKE_CURRENT_BINARY_DIR}/embedded_${name}.cpp")
    add_custom_command(OUTPUT "${generated}"
      COMMAND ${CMAKE_COMMAND} -DINPUT=${dir}/${file} -DOUTPUT=${generated} -DNAME=${name}
              -DNAMESPACE=${namespace} -P ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
      DEPENDS ${dir}/${file} ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
      VERBATIM)
    list(APPEND sources "${generated}")
  endforeach()
  set(${out_var} ${sources} PARENT_SCOPE)
endfunction()
