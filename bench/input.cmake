# The input broker's paste: from request to answer over the stand-in
# devices (80 ms of it are the keyboard's own pauses).
if(TARGET nupi_input_broker AND NUPI_TESTING)
  add_executable(input_paste_bench ${CMAKE_CURRENT_LIST_DIR}/input_paste_bench.cpp)
  target_link_libraries(input_paste_bench PRIVATE nupi_input_broker benchmark::benchmark)
endif()

# The X11 paste against xdotool, and the broker's idle cost through pkexec:
# bench/input_run.sh runs both under their harnesses.
if(TARGET nupi_app AND TARGET nupi_text_field AND NUPI_TESTING)
  add_executable(input_x11_paste_bench ${CMAKE_CURRENT_LIST_DIR}/input_x11_paste_bench.cpp)
  target_link_libraries(input_x11_paste_bench PRIVATE nupi_app)
  target_compile_definitions(input_x11_paste_bench PRIVATE NUPI_TEXT_FIELD="$<TARGET_FILE:nupi_text_field>")
  add_dependencies(input_x11_paste_bench nupi_text_field)
  pkg_check_modules(NUPI_BENCH_INPUT_GIO REQUIRED IMPORTED_TARGET gio-2.0)
  add_executable(input_idle_bench ${CMAKE_CURRENT_LIST_DIR}/input_idle_bench.cpp)
  target_link_libraries(input_idle_bench PRIVATE nupi_app nupi_test_support PkgConfig::NUPI_BENCH_INPUT_GIO)
  add_dependencies(input_idle_bench nupi-input)
endif()
