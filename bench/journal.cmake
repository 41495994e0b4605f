# The dictation journal: append cost against a plain Python loop on the same
# file system, and the history and upload reads against jq.
if(TARGET nupi_dictation_journal)
  add_executable(journal_bench ${CMAKE_CURRENT_LIST_DIR}/journal_bench.cpp)
  target_link_libraries(journal_bench PRIVATE nupi_dictation_journal)
endif()
