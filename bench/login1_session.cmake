# Session::check against the login1 fake (goal: p50 under 1 ms). Run it as
#   tests/harness/with-system-bus --login1 build/test/bench/login1_session_bench
if(TARGET nupi_session)
  add_executable(login1_session_bench ${CMAKE_CURRENT_LIST_DIR}/login1_session_bench.cpp)
  target_link_libraries(login1_session_bench PRIVATE nupi_session nupi_test_support
    benchmark::benchmark)
endif()
