# What `make install` adds around the per-directory install rules: the CMake
# package, the pkg-config file, the driver writers' guide, and the Debian
# packages (`make package`): veltrane, what runs, and veltrane-dev, what
# builds against it (the Development component).
include(CMakePackageConfigHelpers)

set(VELTRANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Veltrane)
# One file for both configurations; each configuration's tree adds its own
# VeltraneModuleTargets-release.cmake or -debug.cmake beside it. A driver's
# targets apart from the host's, so that a driver needs no nlohmann-json.
install(EXPORT VeltraneModuleTargets NAMESPACE Veltrane:: DESTINATION ${VELTRANE_CMAKE_DIR}
        COMPONENT Development)
install(EXPORT VeltraneHostTargets NAMESPACE Veltrane:: DESTINATION ${VELTRANE_CMAKE_DIR}
        COMPONENT Development)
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
  DESTINATION ${VELTRANE_CMAKE_DIR} COMPONENT Development)

# veltrane.pc in release, veltraneD.pc in debug (whose library carries the
# sanitizers, which the program must link too).
if(QOR_VARIANT_SUFFIX STREQUAL "D")
  set(pcConfiguration debug)
  set(pcCflags " -fsanitize=address,undefined,float-cast-overflow")
  set(pcLibs " -fsanitize=address,undefined,float-cast-overflow")
else()
  set(pcConfiguration release)
  set(pcCflags "")
  set(pcLibs "")
endif()
file(RELATIVE_PATH pcPrefixFromHere /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" pcPrefixFromHere "${pcPrefixFromHere}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/veltrane.pc.in
  ${CMAKE_BINARY_DIR}/veltrane${QOR_VARIANT_SUFFIX}.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/veltrane${QOR_VARIANT_SUFFIX}.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)

# The guide, and the samples beside it as the folders to copy.
set(docDir ${CMAKE_INSTALL_DATADIR}/doc/veltrane)
set(sampleFolder ${CMAKE_SOURCE_DIR}/Setup/Data/Modules/PortingKit/Samples/Sample1)
install(FILES ${CMAKE_SOURCE_DIR}/Setup/Data/Modules/PortingKit/DriverGuide.md DESTINATION ${docDir}
        COMPONENT Development)
install(DIRECTORY ${sampleFolder} DESTINATION ${docDir}/examples COMPONENT Development)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/Setup/Data/Modules/PortingKit/Samples/Sample2
        DESTINATION ${docDir}/examples COMPONENT Development)

# Two packages from the components: veltrane, what runs (the host, the
# shared libraries, the modules, the sample root and the release front ends),
# and veltrane-dev, what builds against it (headers, the CMake package,
# pkg-config, the static pixel library, the guide and examples). The runtime
# dependencies come from dpkg-shlibdeps, and besides them what the front
# ends need that no library records: NumPy and the interpreter the Python
# module was built for, and the GStreamer libraries the plug-in is opened by.
# Building a driver needs the tools recommended.
set(VELTRANE_PACKAGE_CONTACT "Veltrane developers <veltrane-dev@example.org>"
    CACHE STRING "The Debian packages' maintainer")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veltrane)
set(CPACK_PACKAGE_VENDOR "Veltrane")
set(CPACK_PACKAGE_CONTACT "${VELTRANE_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_SOURCE_DIR}/build/package)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME veltrane)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME veltrane-dev)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION science)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# Each package's summary is its description's first line.
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "imaging framework: host, sample acquisition driver, front ends
The veltrane and veltraneD hosts, the framework and embedding libraries of
both configurations, the sample driver modules and their installation root,
the GStreamer element and the Python module.")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "imaging framework: driver and host SDK
Headers, the CMake package (components Module and Host), pkg-config files,
the static pixel library, the driver writers' guide and example drivers.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The shared libraries' shlibs file and ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/triggers)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "veltrane (= ${PROJECT_VERSION})")
if(NOT QOR_SANITIZED)
  get_directory_property(pythonMajor DIRECTORY ${CMAKE_SOURCE_DIR}/python DEFINITION Python3_VERSION_MAJOR)
  get_directory_property(pythonMinor DIRECTORY ${CMAKE_SOURCE_DIR}/python DEFINITION Python3_VERSION_MINOR)
  math(EXPR pythonNext "${pythonMinor} + 1")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS
    "python3 (>= ${pythonMajor}.${pythonMinor}~), python3 (<< ${pythonMajor}.${pythonNext}), python3-numpy, libgstreamer1.0-0, libgstreamer-plugins-base1.0-0")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "gstreamer1.0-tools, gstreamer1.0-plugins-base")
endif()
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_RECOMMENDS "cmake (>= 3.25), g++, pkg-config, nlohmann-json3-dev")
# The release files stripped; the debug configuration's keep their symbols
# and line tables for the sanitizers' reports (its tree installs nothing
# stripped, see QorBuild.cmake), which Lintian is told.
set(CPACK_STRIP_FILES ON)
if(QOR_SANITIZED)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/lintian-overrides.in
    ${CMAKE_BINARY_DIR}/packaging/veltrane @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/veltrane
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT Runtime)
endif()

# Each package's copyright and changelog, where Debian's tools look.
string(TIMESTAMP changelogDate "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/packaging/changelog)
foreach(package Runtime:veltrane Development:veltrane-dev)
  string(REPLACE ":" ";" package ${package})
  list(GET package 0 component)
  list(GET package 1 name)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${name} COMPONENT ${component})
endforeach()
include(CPack)
