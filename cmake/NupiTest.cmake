# Test helpers shared by every component.
#
#   nupi_gtest(NAME <target> SOURCES ... LIBS ... LABELS unit [HARNESS with-pulse|with-desktop]
#              [TIMEOUT s])
#
# Unit tests are discovered case by case; tests that need a harness run as
# one CTest entry wrapped by the harness script, which owns the daemons.
if(NOT NUPI_TESTING)
  function(nupi_gtest)
  endfunction()
  return()
endif()

find_package(GTest REQUIRED)
include(GoogleTest)
set(NUPI_HARNESS_DIR ${CMAKE_SOURCE_DIR}/tests/harness)

function(nupi_gtest)
  cmake_parse_arguments(T "" "NAME;HARNESS;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_HARNESS)
    add_test(NAME ${T_NAME}
             COMMAND ${NUPI_HARNESS_DIR}/${T_HARNESS} $<TARGET_FILE:${T_NAME}>)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "NUPI_SOURCE_DIR=${CMAKE_SOURCE_DIR};NUPI_BUILD_DIR=${CMAKE_BINARY_DIR}")
  else()
    # The discovered tests' property list cannot carry two variables, so the
    # environment rides on a launcher instead.
    set_target_properties(${T_NAME} PROPERTIES CROSSCOMPILING_EMULATOR
      "/usr/bin/env;NUPI_SOURCE_DIR=${CMAKE_SOURCE_DIR};NUPI_BUILD_DIR=${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${T_NAME}
      PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
