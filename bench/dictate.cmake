# Press to "listening" through the program in a nested Xephyr, beside a peer
# chain on the same display and source (bench/dictate_peer.py), then the
# armed program's idle CPU beside `xinput test-xi2 --root`. Run it under
#   tests/harness/with-system-bus --login1 tests/harness/with-desktop tests/harness/with-pulse
#   build/<dir>/bench/dictate_press_bench [presses] [idle seconds]
if(TARGET nupi AND TARGET nupi_test_control_client)
  pkg_check_modules(DICTATE_BENCH_GIO REQUIRED IMPORTED_TARGET gio-2.0)
  add_executable(dictate_press_bench ${CMAKE_CURRENT_LIST_DIR}/dictate_press_bench.cpp)
  target_include_directories(dictate_press_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/e2e)
  target_link_libraries(dictate_press_bench PRIVATE nupi_test_control_client nupi_test_support
    PkgConfig::DICTATE_BENCH_GIO GTest::gtest)
  target_compile_definitions(dictate_press_bench PRIVATE NUPI_PROGRAM="$<TARGET_FILE:nupi>"
    NUPI_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(dictate_press_bench nupi)
endif()
