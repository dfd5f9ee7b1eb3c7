# veltrane_add_module(NAME SOURCES source... [DEFINITION file] [IMAGES file...])
#
# An acquisition module the veltrane host loads: NAME.so, or NAMED.so in the
# Debug configuration (linked against the debug libraries, QorBaseD and
# QorFrameGrabberD, with the sanitizers they were built with). It exports its
# entry (DllMain) and its message table (QOR_MODULE_MESSAGES) and nothing
# else. Installing puts it in lib/veltrane/modules, where the host of its
# configuration finds it by default.
#
# The driver's own data: its camera definition file (DEFINITION) goes to the
# installation root's Drivers/NAME/, its test images (IMAGES) to the root's
# Images/. Installed, that is the prefix's root (share/veltrane/root). In the
# build folder they are copied beside the module into veltrane-root/, the
# root the host gives a module that has that folder beside it: the driver runs
# from its build folder with its own data, and the installed drivers keep
# theirs.
#
#   find_package(Veltrane REQUIRED)
#   veltrane_add_module(MyCam SOURCES MyCamAcq.cpp MyCamModule.cpp
#                       DEFINITION MyCam.cam IMAGES images/pattern.raw)
#   # the driver reads QorBaseEnv::veltranePath() + "/Drivers/MyCam/MyCam.cam"
#
# veltrane_module_options(TARGET) gives another target of a module's sources
# (an object library shared with tests, say) the same compile options.
#
# This file serves the repository's own build and, installed beside
# VeltraneConfig.cmake, every driver built elsewhere.
include(GNUInstallDirs)

set(VELTRANE_MODULE_MAP ${CMAKE_CURRENT_LIST_DIR}/QorModule.map)

function(veltrane_module_options target)
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_features(${target} PRIVATE cxx_std_20)
  # Template statics must not pin a module in memory after it is closed (GCC
  # makes them unique globals unless told not to; clang never does).
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  # The debug libraries are built with these; the module's code is checked too.
  set(sanitizers -fsanitize=address,undefined,float-cast-overflow)
  target_compile_options(${target} PRIVATE
    $<$<CONFIG:Debug>:${sanitizers} -fno-sanitize-recover=all -fno-omit-frame-pointer>)
  target_link_options(${target} PRIVATE $<$<CONFIG:Debug>:${sanitizers}>)
  # Exceptions name the driver's sources relative to its own folder and the
  # framework's headers relative to the include folder, never a build
  # machine's path. The repository's build maps its whole tree already.
  if(NOT VELTRANE_IN_TREE)
    target_compile_options(${target} PRIVATE -fmacro-prefix-map=${CMAKE_CURRENT_SOURCE_DIR}/=)
    if(VELTRANE_INCLUDE_DIR)
      target_compile_options(${target} PRIVATE -fmacro-prefix-map=${VELTRANE_INCLUDE_DIR}/=)
    endif()
  endif()
endfunction()

function(veltrane_add_module name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "DEFINITION" "SOURCES;IMAGES")
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "veltrane_add_module(${name}): no SOURCES given")
  endif()
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "veltrane_add_module(${name}): unexpected ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT VELTRANE_IN_TREE AND CMAKE_BUILD_TYPE STREQUAL "Debug")
    get_target_property(configurations Veltrane::QorBase IMPORTED_CONFIGURATIONS)
    if(NOT "DEBUG" IN_LIST configurations)
      message(FATAL_ERROR "veltrane_add_module(${name}): a Debug module links the debug "
        "libraries (QorBaseD), which are not installed in ${VELTRANE_PREFIX}; "
        "install the debug configuration too, or build with CMAKE_BUILD_TYPE=Release")
    endif()
  endif()

  add_library(${name} MODULE ${ARG_SOURCES})
  veltrane_module_options(${name})
  target_link_libraries(${name} PRIVATE Veltrane::QorFrameGrabber Veltrane::QorBase)
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${name}
    OUTPUT_NAME_DEBUG ${name}D)
  if(VELTRANE_MODULE_OUTPUT_DIRECTORY)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${VELTRANE_MODULE_OUTPUT_DIRECTORY})
  endif()
  # Hidden visibility does not reach the vague-linkage symbols (typeinfo of
  # thrown pointer types, standard library template instances); the map does.
  target_link_options(${name} PRIVATE -Wl,--version-script=${VELTRANE_MODULE_MAP})
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${VELTRANE_MODULE_MAP})
  install(TARGETS ${name} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/veltrane/modules)
  _veltrane_module_data(${name} "${ARG_DEFINITION}" "${ARG_IMAGES}")
endfunction()

# The data of module `name` into the root: for a module in the repository's
# own modules folder the build tree's root, else veltrane-root/ beside the
# module; and installed into the prefix's root.
function(_veltrane_module_data name definition images)
  if(NOT definition AND NOT images)
    return()
  endif()
  set(rootInstall ${CMAKE_INSTALL_DATADIR}/veltrane/root)
  get_target_property(moduleDir ${name} LIBRARY_OUTPUT_DIRECTORY)
  if(NOT moduleDir)
    set(moduleDir ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  if(VELTRANE_IN_TREE AND moduleDir STREQUAL "${CMAKE_BINARY_DIR}/${VELTRANE_MODULE_DIR}")
    set(buildRoot ${CMAKE_BINARY_DIR}/${rootInstall})
  else()
    set(buildRoot ${moduleDir}/veltrane-root)
  endif()
  set(copies)
  set(sources)
  if(definition)
    get_filename_component(definition ${definition} ABSOLUTE)
    set(folder ${name})
    list(APPEND copies COMMAND ${CMAKE_COMMAND} -E make_directory ${buildRoot}/Drivers/${folder}
         COMMAND ${CMAKE_COMMAND} -E copy_if_different ${definition} ${buildRoot}/Drivers/${folder}/)
    list(APPEND sources ${definition})
    install(FILES ${definition} DESTINATION ${rootInstall}/Drivers/${folder})
  endif()
  if(images)
    set(absolute)
    foreach(image ${images})
      get_filename_component(image ${image} ABSOLUTE)
      list(APPEND absolute ${image})
    endforeach()
    list(APPEND copies COMMAND ${CMAKE_COMMAND} -E make_directory ${buildRoot}/Images
         COMMAND ${CMAKE_COMMAND} -E copy_if_different ${absolute} ${buildRoot}/Images/)
    list(APPEND sources ${absolute})
    install(FILES ${absolute} DESTINATION ${rootInstall}/Images)
  endif()
  # Copied again whenever one of them changes, not only when the module links.
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}Data.stamp)
  add_custom_command(OUTPUT ${stamp} ${copies} COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
                     DEPENDS ${sources} COMMENT "Copying the data of module ${name}" VERBATIM)
  add_custom_target(${name}Data ALL DEPENDS ${stamp})
  # Building the module alone brings its data along.
  add_dependencies(${name} ${name}Data)
endfunction()
