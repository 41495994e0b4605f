# The input broker's paste: from request to answer over the stand-in
# devices (80 ms of it are the keyboard's own pauses).
if(TARGET nupi_input_broker AND NUPI_TESTING)
  add_executable(input_paste_bench ${CMAKE_CURRENT_LIST_DIR}/input_paste_bench.cpp)
  target_link_libraries(input_paste_bench PRIVATE nupi_input_broker benchmark::benchmark)
endif()
