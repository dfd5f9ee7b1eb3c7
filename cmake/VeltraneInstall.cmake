# What `make install` adds around the per-directory install rules: the CMake
# package, the driver writers' guide, and the Debian package (`make package`).
include(CMakePackageConfigHelpers)

set(VELTRANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Veltrane)
# One file for both configurations; each configuration's tree adds its own
# VeltraneTargets-release.cmake or -debug.cmake beside it.
install(EXPORT VeltraneTargets NAMESPACE Veltrane:: DESTINATION ${VELTRANE_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/VeltraneConfig.cmake.in
  ${CMAKE_BINARY_DIR}/VeltraneConfig.cmake
  INSTALL_DESTINATION ${VELTRANE_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/VeltraneConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_BINARY_DIR}/VeltraneConfig.cmake
  ${CMAKE_BINARY_DIR}/VeltraneConfigVersion.cmake
  ${CMAKE_CURRENT_LIST_DIR}/VeltraneModule.cmake
  ${CMAKE_CURRENT_LIST_DIR}/QorModule.map
  DESTINATION ${VELTRANE_CMAKE_DIR})

# The guide, and the samples beside it as the folders to copy.
set(docDir ${CMAKE_INSTALL_DATADIR}/doc/veltrane)
set(sampleFolder ${CMAKE_SOURCE_DIR}/Setup/Data/Modules/PortingKit/Samples/Sample1)
install(FILES ${CMAKE_SOURCE_DIR}/Setup/Data/Modules/PortingKit/DriverGuide.md DESTINATION ${docDir})
install(DIRECTORY ${sampleFolder} DESTINATION ${docDir}/examples)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/Setup/Data/Modules/PortingKit/Samples/Sample2
        DESTINATION ${docDir}/examples)

# One package with everything installed, whoever added the rule: the host,
# the libraries, the modules, the sample root, headers, the CMake package and
# the release front ends. The runtime dependencies come from dpkg-shlibdeps,
# and besides them what the front ends need that no library records: NumPy
# and the interpreter the Python module was built for, and the GStreamer
# libraries the plug-in is opened by. Building a driver needs the tools
# recommended.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veltrane)
set(CPACK_PACKAGE_VENDOR "Veltrane")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Veltrane imaging framework: host, sample acquisition driver and driver SDK")
set(CPACK_PACKAGE_CONTACT "Veltrane developers <veltrane@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_SOURCE_DIR}/build/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(NOT QOR_SANITIZED)
  get_directory_property(pythonMajor DIRECTORY ${CMAKE_SOURCE_DIR}/python DEFINITION Python3_VERSION_MAJOR)
  get_directory_property(pythonMinor DIRECTORY ${CMAKE_SOURCE_DIR}/python DEFINITION Python3_VERSION_MINOR)
  math(EXPR pythonNext "${pythonMinor} + 1")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "python3 (>= ${pythonMajor}.${pythonMinor}~), python3 (<< ${pythonMajor}.${pythonNext}), python3-numpy, libgstreamer1.0-0, libgstreamer-plugins-base1.0-0")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gstreamer1.0-tools, gstreamer1.0-plugins-base")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cmake (>= 3.25), g++, nlohmann-json3-dev")
set(CPACK_STRIP_FILES OFF)
include(CPack)
