# Recording session: status cost during a recording and the stop of a
# one-hour recording, both from a synthetic feed. Run build/.../session_bench.
if(TARGET nupi_capture_session)
  add_executable(session_bench ${CMAKE_CURRENT_LIST_DIR}/session_bench.cpp)
  target_include_directories(session_bench PRIVATE ${CMAKE_SOURCE_DIR}/capture/session/tests)
  target_link_libraries(session_bench PRIVATE nupi_capture_session nupi_capture_pulse benchmark::benchmark fmt::fmt)
endif()

# Capture watchdog: its idle share of a core and the cost of one look.
if(TARGET nupi_capture_session)
  add_executable(watchdog_bench ${CMAKE_CURRENT_LIST_DIR}/watchdog_bench.cpp)
  target_include_directories(watchdog_bench PRIVATE ${CMAKE_SOURCE_DIR}/capture/session/tests)
  target_link_libraries(watchdog_bench PRIVATE nupi_capture_session nupi_capture_pulse benchmark::benchmark fmt::fmt)
endif()
# Meeting sound lost per fault on a real server: bench/watchdog_faults_run.sh.
if(TARGET nupi_capture_session)
  add_executable(watchdog_faults_bench ${CMAKE_CURRENT_LIST_DIR}/watchdog_faults.cpp)
  target_link_libraries(watchdog_faults_bench PRIVATE nupi_capture_session nupi_capture_pulse fmt::fmt)
  target_compile_definitions(watchdog_faults_bench PRIVATE NUPI_HARNESS_DIR="${CMAKE_SOURCE_DIR}/tests/harness")
endif()
