# Recording session: status cost during a recording and the stop of a
# one-hour recording, both from a synthetic feed. Run build/.../session_bench.
if(TARGET nupi_capture_session)
  add_executable(session_bench ${CMAKE_CURRENT_LIST_DIR}/session_bench.cpp)
  target_include_directories(session_bench PRIVATE ${CMAKE_SOURCE_DIR}/capture/session/tests)
  target_link_libraries(session_bench PRIVATE nupi_capture_session nupi_capture_pulse benchmark::benchmark fmt::fmt)
endif()
