# Writes a C++ source that defines `extern const char NAME[]` in NAMESPACE
# with the bytes of INPUT, for pages compiled into a program.
#   cmake -DINPUT=file -DOUTPUT=file.cpp -DNAME=name -DNAMESPACE=ns -P embed_file.cmake
file(READ "${INPUT}" content)
set(delimiter "kxembed")
string(FIND "${content}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string's end marker")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated at build time from ${INPUT}.\nnamespace ${NAMESPACE} {\nextern const char ${NAME}[] = R\"${delimiter}(${content})${delimiter}\";\n}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
