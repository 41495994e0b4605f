# Benchmarks of the main program's dispatcher.
if(TARGET nupi_app)
  add_executable(src_dispatch_bench ${CMAKE_CURRENT_LIST_DIR}/src_dispatch_bench.cpp)
  target_link_libraries(src_dispatch_bench PRIVATE nupi_app benchmark::benchmark)
endif()
