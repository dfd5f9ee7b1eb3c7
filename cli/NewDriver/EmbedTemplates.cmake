# cmake -DOUTPUT=NewDriverTemplates.cpp -DFILES="a.in;b.in" -P EmbedTemplates.cmake
# Writes the new-driver templates into the program as raw string literals, so
# that `veltrane new-driver` needs no file beside it.
set(text "// Made by EmbedTemplates.cmake from cli/NewDriver/; not to be edited.\n")
string(APPEND text "#include \"NewDriver.h\"\n\nconst std::vector<NewDriverTemplate>& newDriverTemplates() {\n")
string(APPEND text "  static const std::vector<NewDriverTemplate> templates = {\n")
foreach(file ${FILES})
  file(READ ${file} content)
  if(content MATCHES "\\)template\"")
    message(FATAL_ERROR "${file} holds the literal's end )template\"")
  endif()
  get_filename_component(name ${file} NAME)
  string(APPEND text "      {\"${name}\", R\"template(${content})template\"},\n")
endforeach()
string(APPEND text "  };\n  return templates;\n}\n")
file(WRITE ${OUTPUT}.new "${text}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
