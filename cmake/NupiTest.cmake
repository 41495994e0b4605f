# Test helpers shared by every component.
#
#   nupi_gtest(NAME <target> SOURCES ... LIBS ... LABELS unit [HARNESS with-pulse|with-desktop]
#              [TIMEOUT s])
#   nupi_sound_test(NAME <name> COMMAND ... LABELS ... [TIMEOUT s] [ENVIRONMENT VAR=value ...])
#   nupi_case_tests(NAME <name> COMMAND ... LABELS ... [TIMEOUT s] [ENVIRONMENT ...] [PROPERTIES ...])
#
# Every GoogleTest case is its own CTest entry, so that a retry names the
# case and runs only it, and a skipped case shows as skipped, not passed.
# Unit tests are discovered by GoogleTest's module; a program under a
# harness is listed when CTest starts, and each of its cases runs under a
# harness of its own, which owns the daemons: the entry <name>/<Suite>.<Case>.
if(NOT NUPI_TESTING)
  function(nupi_gtest)
  endfunction()
  function(nupi_sound_test)
  endfunction()
  function(nupi_sound_test_env)
  endfunction()
  function(nupi_case_tests)
  endfunction()
  return()
endif()

find_package(GTest REQUIRED)
include(GoogleTest)
set(NUPI_HARNESS_DIR ${CMAKE_SOURCE_DIR}/tests/harness)
# Read by CTest when it starts: lists one program's cases and adds them.
set(NUPI_CASES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/NupiCases.cmake)

# The cases of the GoogleTest program that COMMAND runs, each its own entry
# NAME/<Suite>.<Case>. COMMAND holds the program as $<TARGET_FILE:target>,
# after the harness scripts that wrap it; a --gtest_filter in it chooses the
# cases, and each entry runs its own case alone. ENV_PROPERTY names a
# property of the program's target whose variables join ENVIRONMENT (read
# when the build files are generated, so they may be added later).
function(nupi_case_tests)
  cmake_parse_arguments(C "" "NAME;TIMEOUT;ENV_PROPERTY" "COMMAND;LABELS;ENVIRONMENT;PROPERTIES" ${ARGN})
  if(NOT C_TIMEOUT)
    set(C_TIMEOUT 300)
  endif()
  set(before "")
  set(program "")
  set(after "")
  set(filter "")
  foreach(a IN LISTS C_COMMAND)
    if(a MATCHES "^\\$<TARGET_FILE:[^>]+>$")
      if(program)
        list(APPEND before "${program}" ${after})
        set(after "")
      endif()
      set(program "${a}")
    elseif(NOT program)
      list(APPEND before "${a}")
    elseif(a MATCHES "^--gtest_filter=")
      set(filter "${a}")
    else()
      list(APPEND after "${a}")
    endif()
  endforeach()
  if(NOT program)
    message(FATAL_ERROR "nupi_case_tests(${C_NAME}): COMMAND names no program as $<TARGET_FILE:target>")
  endif()
  string(REGEX REPLACE "^\\$<TARGET_FILE:([^>]+)>$" "\\1" target "${program}")
  set(env "${C_ENVIRONMENT}")
  if(C_ENV_PROPERTY)
    set(more "$<TARGET_PROPERTY:${target},${C_ENV_PROPERTY}>")
    if(env)
      set(env "${env}$<$<BOOL:${more}>:;${more}>")
    else()
      set(env "${more}")
    endif()
  endif()
  # Each word as one bracket argument: semicolons inside a value stay.
  set(props " LABELS [==[${C_LABELS}]==] TIMEOUT [==[${C_TIMEOUT}]==]")
  if(env)
    string(APPEND props " ENVIRONMENT [==[${env}]==]")
  endif()
  list(LENGTH C_PROPERTIES n)
  if(n GREATER 0)
    math(EXPR last "${n} - 1")
    foreach(i RANGE 0 ${last} 2)
      math(EXPR j "${i} + 1")
      list(GET C_PROPERTIES ${i} key)
      list(GET C_PROPERTIES ${j} value)
      string(APPEND props " ${key} [==[${value}]==]")
    endforeach()
  endif()
  set(words "")
  foreach(e IN LISTS before)
    string(APPEND words " [==[${e}]==]")
  endforeach()
  string(APPEND words " [==[${program}]==]")
  foreach(e IN LISTS after)
    string(APPEND words " [==[${e}]==]")
  endforeach()
  string(MAKE_C_IDENTIFIER "${C_NAME}" id)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/nupi_cases_${id}.cmake)
  file(GENERATE OUTPUT ${file} CONTENT
"set(nupi_name [==[${C_NAME}]==])
set(nupi_program [==[${program}]==])
set(nupi_filter [==[${filter}]==])
function(nupi_case_properties test)
  set_tests_properties(\"\${test}\" PROPERTIES${props})
endfunction()
function(nupi_case_add test full)
  add_test(\"\${test}\"${words} \"--gtest_filter=\${full}\")
  nupi_case_properties(\"\${test}\")
endfunction()
include([==[${NUPI_CASES_SCRIPT}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# A test on a sound server runs twice, with the same labels: NAME on
# PulseAudio and NAME-pipewire on PipeWire's PulseAudio server (the harness
# reads NUPI_SOUND_SERVER). COMMAND starts with-pulse, perhaps nested. A
# GoogleTest program in it ($<TARGET_FILE:target>) runs case by case in both.
#
#   nupi_sound_test(NAME <name> COMMAND ... LABELS ... [TIMEOUT s] [ENVIRONMENT VAR=value ...])
function(nupi_sound_test)
  cmake_parse_arguments(S "" "NAME;TIMEOUT" "COMMAND;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT S_TIMEOUT)
    set(S_TIMEOUT 300)
  endif()
  set(env "NUPI_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "NUPI_BUILD_DIR=${CMAKE_BINARY_DIR}" ${S_ENVIRONMENT})
  if(S_COMMAND MATCHES "\\$<TARGET_FILE:([^>]+)>")
    # Variables added later (nupi_sound_test_env) join both runs.
    set_property(GLOBAL PROPERTY NUPI_SOUND_TARGET_${S_NAME} ${CMAKE_MATCH_1})
    string(MAKE_C_IDENTIFIER "NUPI_SOUND_ENV_${S_NAME}" more)
    nupi_case_tests(NAME ${S_NAME} COMMAND ${S_COMMAND} LABELS ${S_LABELS} TIMEOUT ${S_TIMEOUT}
      ENVIRONMENT ${env} NUPI_SOUND_SERVER=pulseaudio ENV_PROPERTY ${more})
    # PipeWire's PulseAudio server drops recorded audio when the machine is
    # busy; its runs take turns rather than load it for each other.
    nupi_case_tests(NAME ${S_NAME}-pipewire COMMAND ${S_COMMAND} LABELS ${S_LABELS} TIMEOUT ${S_TIMEOUT}
      ENVIRONMENT ${env} NUPI_SOUND_SERVER=pipewire ENV_PROPERTY ${more}
      PROPERTIES RESOURCE_LOCK nupi_pipewire)
    return()
  endif()
  add_test(NAME ${S_NAME} COMMAND ${S_COMMAND})
  set_tests_properties(${S_NAME} PROPERTIES LABELS "${S_LABELS}" TIMEOUT ${S_TIMEOUT}
    ENVIRONMENT "${env};NUPI_SOUND_SERVER=pulseaudio")
  add_test(NAME ${S_NAME}-pipewire COMMAND ${S_COMMAND})
  set_tests_properties(${S_NAME}-pipewire PROPERTIES LABELS "${S_LABELS}" TIMEOUT ${S_TIMEOUT}
    ENVIRONMENT "${env};NUPI_SOUND_SERVER=pipewire" RESOURCE_LOCK nupi_pipewire)
endfunction()

# Adds variables to both runs of a sound-server test.
function(nupi_sound_test_env NAME)
  get_property(target GLOBAL PROPERTY NUPI_SOUND_TARGET_${NAME})
  if(target)
    string(MAKE_C_IDENTIFIER "NUPI_SOUND_ENV_${NAME}" more)
    set_property(TARGET ${target} APPEND PROPERTY ${more} ${ARGN})
  else()
    set_property(TEST ${NAME} ${NAME}-pipewire APPEND PROPERTY ENVIRONMENT ${ARGN})
  endif()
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
    nupi_case_tests(NAME ${T_NAME} LABELS ${T_LABELS} TIMEOUT ${T_TIMEOUT}
      COMMAND ${NUPI_HARNESS_DIR}/${T_HARNESS} $<TARGET_FILE:${T_NAME}>
      ENVIRONMENT "NUPI_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "NUPI_BUILD_DIR=${CMAKE_BINARY_DIR}")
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
