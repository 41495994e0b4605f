# Recording engine: mixer + encoder throughput beside opusenc on the same audio.
if(TARGET nupi_capture)
  add_executable(capture_bench ${CMAKE_CURRENT_LIST_DIR}/capture_bench.cpp)
  target_link_libraries(capture_bench PRIVATE nupi_capture benchmark::benchmark fmt::fmt)
endif()
