# The tray: watcher thread CPU idle and recording, start of a recording to
# NewIcon, and a dbusmenu click to the page's event. Run it under the harness:
#   tests/harness/with-desktop tests/harness/with-tray tests/harness/with-pulse \
#     build/<dir>/bench/tray_bench [minutes]
if(TARGET nupi AND TARGET nupi_test_control_client)
  pkg_check_modules(NUPI_BENCH_GIO REQUIRED IMPORTED_TARGET gio-2.0)
  add_executable(tray_bench ${CMAKE_CURRENT_LIST_DIR}/tray_bench.cpp)
  target_include_directories(tray_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/e2e)
  target_link_libraries(tray_bench PRIVATE nupi_test_control_client nupi_test_support PkgConfig::NUPI_BENCH_GIO)
  target_compile_definitions(tray_bench PRIVATE NUPI_PROGRAM="$<TARGET_FILE:nupi>")
  add_dependencies(tray_bench nupi)
endif()
