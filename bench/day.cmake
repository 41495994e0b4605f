# All-day recording: the speech-scan child on a five-minute piece (wall time,
# peak memory), its decoding beside opusdec --float on the same piece.
if(TARGET nupi_capture_day AND TARGET nupi_scan_child)
  add_executable(day_scan_bench ${CMAKE_CURRENT_LIST_DIR}/day_scan_bench.cpp)
  target_link_libraries(day_scan_bench PRIVATE nupi_capture_day nupi_capture_testing fmt::fmt)
  target_include_directories(day_scan_bench PRIVATE ${CMAKE_SOURCE_DIR}/capture/day/tests)
  target_compile_definitions(day_scan_bench PRIVATE NUPI_SCAN_CHILD="$<TARGET_FILE:nupi_scan_child>")
endif()

# Late seconds of a meeting recording with speech scans running beside it, and
# without. Run under the sound-server harness:
#   tests/harness/with-pulse build/<dir>/bench/day_late_bench [SECONDS]
if(TARGET nupi_capture_day AND TARGET nupi_capture_pulse AND TARGET nupi_scan_child)
  add_executable(day_late_bench ${CMAKE_CURRENT_LIST_DIR}/day_late_bench.cpp)
  target_link_libraries(day_late_bench PRIVATE nupi_capture_day nupi_capture_session nupi_capture_pulse
                        nupi_capture_testing fmt::fmt)
  target_include_directories(day_late_bench PRIVATE ${CMAKE_SOURCE_DIR}/capture/day/tests)
  target_compile_definitions(day_late_bench PRIVATE NUPI_SCAN_CHILD="$<TARGET_FILE:nupi_scan_child>")
endif()
