# zv_module(NAME SOURCES ... [DEPS ...]): one static library per module.
function(zv_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(zv_${name} STATIC ${M_SOURCES})
  target_include_directories(zv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zv_${name} PUBLIC ${M_DEPS})
endfunction()

# zv_tests(NAME SOURCES ... [DEPS ...]): one GoogleTest binary per module, one CTest entry; every
# test binary has the test library.
function(zv_tests name)
  if(NOT ZELVIK_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(zv_${name}_tests ${T_SOURCES})
  target_link_libraries(zv_${name}_tests PRIVATE ${T_DEPS} zv_testing GTest::gtest GTest::gtest_main GTest::gmock)
  add_test(NAME ${name} COMMAND zv_${name}_tests)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "ZELVIK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# Marks a module library as one that app links (its commands and start-up steps live there).
function(zv_register_module name)
  set_property(GLOBAL APPEND PROPERTY ZELVIK_MODULE_LIBS zv_${name})
endfunction()
