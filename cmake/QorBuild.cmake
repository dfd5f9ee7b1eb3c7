# Build settings shared by every target: warnings, the debug sanitizers, the
# variant names (QorBase / QorBaseD) and test registration.

option(QOR_FUZZ "Build the fuzz targets with libFuzzer (clang)" OFF)
# make demo: the framework, the sample module and root and the hosts alone,
# with none of the packages that tests, fuzzers and benchmarks need.
option(QOR_DEMO_ONLY "Build only what make demo runs (no tests, fuzzers, benchmarks)" OFF)

# The tsan preset: the embedding library, the front ends and their threaded
# tests with ThreadSanitizer. Its tree keeps the release names and is never
# installed.
option(QOR_TSAN "Build with ThreadSanitizer (the tsan preset)" OFF)

if(QOR_FUZZ)
  set(QOR_VARIANT_SUFFIX "")
  add_compile_options(-O1 -g -fno-omit-frame-pointer
                      -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QOR_TSAN)
  set(QOR_VARIANT_SUFFIX "")
  add_compile_options(-O1 -g -fno-omit-frame-pointer -fsanitize=thread)
  add_link_options(-fsanitize=thread)
elseif(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(QOR_VARIANT_SUFFIX "D")
  # float-cast-overflow is not part of "undefined" in g++: conversions of
  # offsets, gains and growth factors are exactly where it matters.
  add_compile_options(-O0 -g -fno-omit-frame-pointer
                      -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
else()
  set(QOR_VARIANT_SUFFIX "")
endif()

# A sanitized front end (a plug-in or Python module) loads only where its
# runtime was preloaded into the program: such builds are not installed, and
# their tests preload QOR_SANITIZER_RUNTIME into the system's tools.
if(QOR_FUZZ OR QOR_TSAN OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(QOR_SANITIZED ON)
else()
  set(QOR_SANITIZED OFF)
endif()
# Their installed files keep the symbols and line tables the sanitizers'
# reports need: installing stripped (as the Debian package does) leaves
# them alone.
if(QOR_SANITIZED)
  set(CMAKE_STRIP "")
endif()
if(QOR_TSAN)
  set(QOR_SANITIZER_RUNTIME libtsan.so)
elseif(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(QOR_SANITIZER_RUNTIME libasan.so)
else()
  set(QOR_SANITIZER_RUNTIME "")
endif()

add_compile_options(-Wall -Wextra
                    # Exceptions and traces name repository-relative sources.
                    -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)

# Gives a deliverable its configuration's file name: QorBase in release,
# QorBaseD in debug.
function(qor_variant_name target base)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "${base}${QOR_VARIANT_SUFFIX}")
endfunction()

if(NOT QOR_DEMO_ONLY)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# qor_add_test(NAME SOURCES... [LIBS libs...])
function(qor_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1")
endfunction()
