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
  function(nupi_sound_test)
  endfunction()
  function(nupi_sound_test_env)
  endfunction()
  return()
endif()

find_package(GTest REQUIRED)
include(GoogleTest)
set(NUPI_HARNESS_DIR ${CMAKE_SOURCE_DIR}/tests/harness)

# A test on a sound server runs twice, with the same labels: NAME on
# PulseAudio and NAME-pipewire on PipeWire's PulseAudio server (the harness
# reads NUPI_SOUND_SERVER). COMMAND starts with-pulse, perhaps nested.
#
#   nupi_sound_test(NAME <name> COMMAND ... LABELS ... [TIMEOUT s] [ENVIRONMENT VAR=value ...])
function(nupi_sound_test)
  cmake_parse_arguments(S "" "NAME;TIMEOUT" "COMMAND;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT S_TIMEOUT)
    set(S_TIMEOUT 300)
  endif()
  set(env "NUPI_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "NUPI_BUILD_DIR=${CMAKE_BINARY_DIR}" ${S_ENVIRONMENT})
  add_test(NAME ${S_NAME} COMMAND ${S_COMMAND})
  set_tests_properties(${S_NAME} PROPERTIES LABELS "${S_LABELS}" TIMEOUT ${S_TIMEOUT}
    ENVIRONMENT "${env};NUPI_SOUND_SERVER=pulseaudio")
  # PipeWire's PulseAudio server drops recorded audio when the machine is
  # busy; its runs take turns rather than load it for each other.
  add_test(NAME ${S_NAME}-pipewire COMMAND ${S_COMMAND})
  set_tests_properties(${S_NAME}-pipewire PROPERTIES LABELS "${S_LABELS}" TIMEOUT ${S_TIMEOUT}
    ENVIRONMENT "${env};NUPI_SOUND_SERVER=pipewire" RESOURCE_LOCK nupi_pipewire)
endfunction()

# Adds variables to both runs of a sound-server test.
function(nupi_sound_test_env NAME)
  set_property(TEST ${NAME} ${NAME}-pipewire APPEND PROPERTY ENVIRONMENT ${ARGN})
endfunction()

function(nupi_gtest)
  cmake_parse_arguments(T "" "NAME;HARNESS;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_HARNESS STREQUAL "with-pulse")
    nupi_sound_test(NAME ${T_NAME} LABELS ${T_LABELS} TIMEOUT ${T_TIMEOUT}
      COMMAND ${NUPI_HARNESS_DIR}/with-pulse $<TARGET_FILE:${T_NAME}>)
  elseif(T_HARNESS)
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
