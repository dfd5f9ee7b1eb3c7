# make docs: the API reference of the installed headers, rendered by Doxygen
# into build/docs/ (build/docs/html/index.html), and installed with the
# headers (the -dev package) once rendered. The test Docs.NoWarnings renders
# it into its own folder and fails on any warning, an undocumented public
# name among them.
find_program(DOXYGEN_EXECUTABLE doxygen)
set(VELTRANE_DOCS_DIR ${CMAKE_SOURCE_DIR}/build/docs)
configure_file(${CMAKE_SOURCE_DIR}/docs/Doxyfile.in ${CMAKE_BINARY_DIR}/Doxyfile @ONLY)
if(DOXYGEN_EXECUTABLE)
  add_custom_target(docs
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VELTRANE_DOCS_DIR}
    COMMAND ${DOXYGEN_EXECUTABLE} ${CMAKE_BINARY_DIR}/Doxyfile
    COMMENT "The API reference into ${VELTRANE_DOCS_DIR}/html"
    VERBATIM)
else()
  add_custom_target(docs
    COMMAND ${CMAKE_COMMAND} -E echo "make docs needs doxygen: apt-get install doxygen"
    COMMAND false
    VERBATIM)
endif()
install(DIRECTORY ${VELTRANE_DOCS_DIR}/html/ DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/veltrane/api
        COMPONENT Development OPTIONAL)
