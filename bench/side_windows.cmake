# The captions strip's frame latency with the program's CPU, and the call
# card's show-to-painted time, on a private desktop:
#   tests/harness/with-desktop build/test/bench/side_windows_bench [seconds] [offers] [repeat seconds]
if(TARGET nupi AND TARGET nupi_test_control_client)
  add_executable(side_windows_bench ${CMAKE_CURRENT_LIST_DIR}/side_windows_bench.cpp)
  target_include_directories(side_windows_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/e2e)
  target_link_libraries(side_windows_bench PRIVATE nupi_test_control_client nupi_test_support GTest::gtest)
  target_compile_definitions(side_windows_bench PRIVATE NUPI_PROGRAM="$<TARGET_FILE:nupi>")
  add_dependencies(side_windows_bench nupi)
endif()
