# Live assist: message making beside gzip -6, and a real-time session to the
# local fake over TLS. Run build/.../bench/assist_bench [seconds] (never run by `make test`).
if(TARGET nupi_capture_assist)
  add_executable(assist_bench ${CMAKE_CURRENT_LIST_DIR}/assist_bench.cpp)
  target_compile_definitions(assist_bench PRIVATE NUPI_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_link_libraries(assist_bench PRIVATE nupi_capture_assist nupi_test_support fmt::fmt)
endif()
