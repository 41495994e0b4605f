# Kept dictation audio: the writer's CPU beside opusenc on the same speech,
# and release to "dictate-kept" for 10 s dictations.
if(TARGET nupi_dictate_keep)
  add_executable(keep_bench ${CMAKE_CURRENT_LIST_DIR}/keep_bench.cpp)
  target_link_libraries(keep_bench PRIVATE nupi_dictate_keep)
endif()
