# First paint of the meeting list in the real program, against make run's
# stand-in. Run it under the harness:
#   tests/harness/with-desktop build/<dir>/bench/first_paint_bench [runs]
if(TARGET nupi AND TARGET nupi_test_control_client)
  add_executable(first_paint_bench ${CMAKE_CURRENT_LIST_DIR}/first_paint_bench.cpp)
  target_link_libraries(first_paint_bench PRIVATE nupi_test_control_client nupi_test_support)
  target_compile_definitions(first_paint_bench PRIVATE NUPI_PROGRAM="$<TARGET_FILE:nupi>" NUPI_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(first_paint_bench nupi)
endif()
