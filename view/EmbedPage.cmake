# cmake -DINPUT=page.html -DOUTPUT=ViewPage.cpp -P EmbedPage.cmake
# Writes the page's bytes as a C++ array, so that the program needs no file
# beside it.
file(READ ${INPUT} bytes HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.new
  "// Made by EmbedPage.cmake from the page's source; not to be edited.\n"
  "#include \"ViewPage.h\"\n\n"
  "namespace {\nconst unsigned char page[] = {\n${bytes}0};\n}\n\n"
  "const std::string& viewPage() {\n"
  "  static const std::string text(reinterpret_cast<const char*>(page), sizeof page - 1);\n"
  "  return text;\n}\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
