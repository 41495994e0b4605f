# The main page's meeting flow end to end: a long recording with live pushes,
# then how fast and with how many bytes left the stop reaches the fake.
# Run it under the harness: tests/harness/with-desktop tests/harness/with-pulse
#   build/<dir>/bench/main_record_bench [seconds]
if(TARGET nupi AND TARGET nupi_test_control_client)
  add_executable(main_record_bench ${CMAKE_CURRENT_LIST_DIR}/main_record_bench.cpp)
  target_include_directories(main_record_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/e2e)
  target_link_libraries(main_record_bench PRIVATE nupi_test_control_client nupi_test_support)
  target_compile_definitions(main_record_bench PRIVATE NUPI_PROGRAM="$<TARGET_FILE:nupi>" NUPI_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(main_record_bench nupi)
endif()
