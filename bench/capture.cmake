# Recording engine: mixer + encoder throughput beside opusenc on the same audio,
# and one-second pages beside 5.1 s pages.
if(TARGET nupi_capture)
  pkg_check_modules(BENCH_OGG REQUIRED IMPORTED_TARGET ogg)
  add_executable(capture_bench ${CMAKE_CURRENT_LIST_DIR}/capture_bench.cpp)
  target_link_libraries(capture_bench PRIVATE nupi_capture benchmark::benchmark fmt::fmt PkgConfig::BENCH_OGG)
endif()
