# Turns a text file into a C++ constant at build time:
#   cmake -DINPUT=file -DOUTPUT=file.cpp -DSYMBOL=kName -DNAMESPACE=a::b -P embed_text.cmake
# Every byte is written as a hexadecimal escape, so no content can end the literal early.
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _length)
set(_lines "")
set(_offset 0)
while(_offset LESS _length)
  string(SUBSTRING "${_hex}" ${_offset} 64 _chunk)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" _chunk "${_chunk}")
  string(APPEND _lines "    \"${_chunk}\"\n")
  math(EXPR _offset "${_offset} + 64")
endwhile()
if(_lines STREQUAL "")
  set(_lines "    \"\"\n")
endif()
get_filename_component(_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// Generated at build time from ${_name}; do not edit.\n"
  "namespace ${NAMESPACE} {\n"
  "extern const char ${SYMBOL}[];\n"
  "const char ${SYMBOL}[] =\n${_lines};\n"
  "}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
