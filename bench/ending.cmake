# The installed-package check against a bare dpkg-query.
if(TARGET nupi_program)
  add_executable(update_place_bench ${CMAKE_CURRENT_LIST_DIR}/update_place_bench.cpp)
  target_link_libraries(update_place_bench PRIVATE nupi_program)
endif()
