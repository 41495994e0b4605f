# All-day recording: the journal write of a twelve-hour day and the day's
# recovery from its folder, and the day loop's CPU time. Run build/.../day_files_bench.
if(TARGET nupi_capture_day)
  add_executable(day_files_bench ${CMAKE_CURRENT_LIST_DIR}/day_files_bench.cpp)
  target_include_directories(day_files_bench PRIVATE ${CMAKE_SOURCE_DIR}/capture/day/tests
    ${CMAKE_SOURCE_DIR}/capture/session/tests)
  target_link_libraries(day_files_bench PRIVATE nupi_capture_day nupi_test_support benchmark::benchmark fmt::fmt)
endif()
