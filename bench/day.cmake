# All-day recording: the speech-scan child on a five-minute piece (wall time,
# peak memory), its decoding beside opusdec --float on the same piece.
if(TARGET nupi_capture_day AND TARGET nupi_scan_child)
  add_executable(day_scan_bench ${CMAKE_CURRENT_LIST_DIR}/day_scan_bench.cpp)
  target_link_libraries(day_scan_bench PRIVATE nupi_capture_day fmt::fmt)
  target_compile_definitions(day_scan_bench PRIVATE NUPI_SCAN_CHILD="$<TARGET_FILE:nupi_scan_child>")
endif()
