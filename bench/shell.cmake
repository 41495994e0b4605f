# Shell benchmarks (built with the tests, never run by `make test`).
if(TARGET nupi_shell)
  add_executable(shell_startup ${CMAKE_CURRENT_LIST_DIR}/shell_startup.cpp)
  target_link_libraries(shell_startup PRIVATE nupi_shell)
  add_executable(shell_resolve ${CMAKE_CURRENT_LIST_DIR}/shell_resolve.cpp)
  target_link_libraries(shell_resolve PRIVATE nupi_shell benchmark::benchmark)
endif()
