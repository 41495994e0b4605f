# The opener's detached launch against `setsid -f`, and a window-state save.
if(TARGET nupi_tirvo AND TARGET nupi_shell)
  add_executable(opener_bench ${CMAKE_CURRENT_LIST_DIR}/opener_bench.cpp)
  target_link_libraries(opener_bench PRIVATE nupi_tirvo nupi_shell)
endif()
