# Cold start to the first painted landing screen, read from the display,
# beside WebKitGTK's MiniBrowser; the release program is make run's:
#   tests/harness/with-desktop build/test/bench/cold_start_bench build/run/src/nupi PORT [runs]
if(TARGET nupi AND TARGET nupi_test_control_client)
  pkg_check_modules(NUPI_BENCH_X11 REQUIRED IMPORTED_TARGET x11)
  add_executable(cold_start_bench ${CMAKE_CURRENT_LIST_DIR}/cold_start_bench.cpp)
  target_link_libraries(cold_start_bench PRIVATE nupi_test_control_client nupi_test_support PkgConfig::NUPI_BENCH_X11)
  target_compile_definitions(cold_start_bench PRIVATE NUPI_PROGRAM="$<TARGET_FILE:nupi>" NUPI_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(cold_start_bench nupi)
endif()
