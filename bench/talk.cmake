# The voice transport's relay CPU with the real helper (bench/talk_run.sh).
if(TARGET nupi_app AND TARGET nupi-talk AND NUPI_TESTING)
  add_executable(talk_relay_bench ${CMAKE_CURRENT_LIST_DIR}/talk_relay_bench.cpp)
  target_link_libraries(talk_relay_bench PRIVATE nupi_app)
  target_compile_definitions(talk_relay_bench PRIVATE NUPI_TALK="$<TARGET_FILE:nupi-talk>")
  add_dependencies(talk_relay_bench nupi-talk)
endif()
