# Which sources are the tests' own: cmake/test_files.json, which the layer check and the page's
# tests read as well.
file(READ ${CMAKE_CURRENT_LIST_DIR}/test_files.json ZV_TEST_FILES)
string(JSON ZV_TEST_SOURCE GET "${ZV_TEST_FILES}" test_source)
string(JSON ZV_TEST_UNIT GET "${ZV_TEST_FILES}" test_unit)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/test_files.json)

# zv_module(NAME [DEPS ...] [TEST_DEPS ...] [SUBDIRS ...]): one static library per module, of the
# folder's *.cpp (and those of the SUBDIRS named) but its tests (*_test.cpp) and test programs
# (*_smoke.cpp, *_stub.cpp); the tests, if any, are one binary zv_NAME_tests (zv_tests) that links
# the module and TEST_DEPS. What a module adds to its targets follows the call (`if(TARGET
# zv_NAME_tests)` for its tests, which a build without tests has not).
function(zv_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS;SUBDIRS" ${ARGN})
  if(M_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zv_module(${name}): unknown arguments ${M_UNPARSED_ARGUMENTS}")
  endif()
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(subdir IN LISTS M_SUBDIRS)
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${subdir}/*.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  set(tests ${sources})
  list(FILTER sources EXCLUDE REGEX "${ZV_TEST_SOURCE}")
  list(FILTER tests INCLUDE REGEX "${ZV_TEST_UNIT}")
  add_library(zv_${name} STATIC ${sources})
  target_include_directories(zv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zv_${name} PUBLIC ${M_DEPS})
  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(JOIN " " deps ${M_DEPS})
  set_property(GLOBAL APPEND PROPERTY ZELVIK_MODULE_MANIFEST "module ${name} ${dir} ${deps}")
  if(tests)
    zv_tests(${name} SOURCES ${tests} DEPS zv_${name} ${M_TEST_DEPS})
  endif()
endfunction()

# zv_tests(NAME SOURCES ... [DEPS ...]): one GoogleTest binary per module, one CTest entry; every
# test binary has the test library. A long test sets its COST where it is added (about its seconds
# on a busy machine): CTest starts the costly ones first, so a run does not end waiting for a long
# one that happened to start last. Most entries wait more than they compute, so scripts/test runs
# two a core; one that keeps a core or more busy from the start says so with PROCESSORS 2, and counts twice.
function(zv_tests name)
  if(NOT ZELVIK_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(zv_${name}_tests ${T_SOURCES})
  # The tests' own units need no speed of their own (the modules they test keep theirs).
  target_compile_options(zv_${name}_tests PRIVATE ${ZELVIK_TEST_OPT})
  target_link_libraries(zv_${name}_tests PRIVATE ${T_DEPS} zv_testing GTest::gtest GTest::gtest_main GTest::gmock)
  add_test(NAME ${name} COMMAND zv_${name}_tests)
  string(JOIN " " deps ${T_DEPS})
  set_property(GLOBAL APPEND PROPERTY ZELVIK_MODULE_MANIFEST "tests ${name} ${deps}")
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "ZELVIK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# Marks a module library as one that app links (its commands and start-up steps live there).
function(zv_register_module name)
  set_property(GLOBAL APPEND PROPERTY ZELVIK_MODULE_LIBS zv_${name})
endfunction()

# The programs whose sources are under src/ (the test binaries of zv_tests aside), for the layers
# check: one line a program with what it links and the modules it loads at run time (the target
# property ZELVIK_LOADS), one line a source of it.
function(zv_layers_programs dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE" OR target MATCHES "^zv_.*_tests$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(mine "")
    foreach(source IN LISTS sources)
      if(source MATCHES "\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
      cmake_path(IS_PREFIX ZELVIK_LAYERS_SRC ${path} NORMALIZE under_src)
      if(under_src)
        file(RELATIVE_PATH path ${ZELVIK_LAYERS_SRC} ${path})
        list(APPEND mine "source ${target} ${path}")
      endif()
    endforeach()
    if(mine)
      get_target_property(links ${target} LINK_LIBRARIES)
      get_target_property(loads ${target} ZELVIK_LOADS)
      set(deps "")
      foreach(lib IN LISTS links loads)
        if(lib AND NOT lib MATCHES "-NOTFOUND$")
          list(APPEND deps ${lib})
        endif()
      endforeach()
      string(JOIN " " deps ${deps})
      set_property(GLOBAL APPEND PROPERTY ZELVIK_MODULE_MANIFEST "program ${target} ${deps}" ${mine})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    zv_layers_programs(${subdir})
  endforeach()
endfunction()

# The `layers` test: every include of a source under src/ (a module's, in its sub-folders too, and a
# program's) checked against what its target links and against the layers of src/README.md. The
# modules and programs with their DEPS, as CMake expanded them, go to a manifest the check reads;
# call this once, after every module and the program are added.
function(zv_layers_test)
  if(NOT ZELVIK_TESTS)
    return()
  endif()
  set(ZELVIK_LAYERS_SRC ${PROJECT_SOURCE_DIR}/src)
  zv_layers_programs(${PROJECT_SOURCE_DIR})
  get_property(lines GLOBAL PROPERTY ZELVIK_MODULE_MANIFEST)
  string(JOIN "\n" text ${lines})
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/module_manifest.txt CONTENT "${text}\n")
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME layers
           COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tools/check_layers.py
                   --root ${PROJECT_SOURCE_DIR} --manifest ${CMAKE_BINARY_DIR}/module_manifest.txt)
  add_test(NAME layers_selftest COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tools/check_layers_test.py
                                   --manifest ${CMAKE_BINARY_DIR}/module_manifest.txt)
  set_tests_properties(layers_selftest PROPERTIES COST 16)
endfunction()

# zv_serve_test(NAME SCRIPT TIMEOUT [ARG ...]): a node script that drives a real `zelvik --serve`
# (given as --zelvik, then the ARGs), one CTest entry. node is installed by scripts/setup, so its
# absence stops the configuration instead of leaving the test out.
function(zv_serve_test name script timeout)
  if(NOT ZELVIK_TESTS)
    return()
  endif()
  find_program(ZELVIK_TEST_NODE node REQUIRED)
  add_test(NAME ${name} COMMAND ${ZELVIK_TEST_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/${script} --zelvik $<TARGET_FILE:zelvik>
                                ${ARGN})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout})
endfunction()
