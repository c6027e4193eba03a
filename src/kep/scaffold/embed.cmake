# Writes OUT: every file of FILES (paths relative to ROOT) as a byte array, in a table the
# scaffold module reads through templateFile(). Bytes, not string literals: templates hold
# quotes, backslashes and braces that must come out exactly as written.
set(_body "#include \"kep/scaffold/template_tree.h\"\n\nnamespace kep::scaffold {\n\nnamespace {\n")
set(_table "")
set(_i 0)
foreach(f ${FILES})
  file(READ ${ROOT}/${f} _hex HEX)
  string(LENGTH "${_hex}" _len)
  math(EXPR _size "${_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
  string(APPEND _body "const char kData${_i}[] = {${_bytes} 0};\n")
  string(APPEND _table "    {\"${f}\", std::string_view(kData${_i}, ${_size})},\n")
  math(EXPR _i "${_i} + 1")
endforeach()
string(APPEND _body "\n}  // namespace\n\nstd::span<const TemplateFile> templateFiles() {\n"
       "  static const TemplateFile files[] = {\n${_table}  };\n  return files;\n}\n\n}  // namespace kep::scaffold\n")
file(WRITE ${OUT}.tmp "${_body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
