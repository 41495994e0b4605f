# The dictation pill: the program's CPU with the pill shown and idle and with
# it hidden, and the pointer report's latency in the page, on a private
# desktop:
#   tests/harness/with-desktop build/test/bench/pill_bench [seconds] [moves]
# and the hover controller's tick alone:
#   build/test/bench/pill_tick_bench
if(TARGET nupi AND TARGET nupi_test_control_client)
  add_executable(pill_bench ${CMAKE_CURRENT_LIST_DIR}/pill_bench.cpp)
  target_include_directories(pill_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/e2e)
  target_link_libraries(pill_bench PRIVATE nupi_test_control_client nupi_test_support nupi_pill_geometry GTest::gtest)
  target_compile_definitions(pill_bench PRIVATE NUPI_PROGRAM="$<TARGET_FILE:nupi>")
  add_dependencies(pill_bench nupi)
endif()
if(TARGET nupi_pill_hover)
  add_executable(pill_tick_bench ${CMAKE_CURRENT_LIST_DIR}/pill_tick_bench.cpp)
  target_link_libraries(pill_tick_bench PRIVATE nupi_pill_hover benchmark::benchmark benchmark::benchmark_main)
endif()
