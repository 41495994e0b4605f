# Whole-process figures of a two-half capture into a file, side by side with
# parecord piped into opusenc: run bench/pulse_capture_run.sh [seconds].
if(TARGET nupi_capture_pulse)
  add_executable(pulse_capture_bench ${CMAKE_CURRENT_LIST_DIR}/pulse_capture.cpp)
  # The output hold alone is measured through the library's own pump.
  target_include_directories(pulse_capture_bench PRIVATE ${CMAKE_SOURCE_DIR}/capture/pulse/src)
  target_link_libraries(pulse_capture_bench PRIVATE nupi_capture_pulse fmt::fmt)
endif()

# The meeting-applications check, kept connection against a fresh one per call.
if(TARGET nupi_capture_pulse)
  add_executable(sources_check_bench ${CMAKE_CURRENT_LIST_DIR}/sources_check.cpp)
  target_link_libraries(sources_check_bench PRIVATE nupi_capture_pulse benchmark::benchmark)
endif()
