# Dictation's field work: the focused-field search on six real GTK windows and
# chromium (the focus in its textarea) beside a python3-gi Atspi walk of the
# same tree (run under tests/harness/with-desktop), the correction judgement at
# 400 new tokens and the on-screen words of 60,000 characters.
if(TARGET nupi_dictation_learn AND TARGET nupi_text_window)
  add_executable(field_bench ${CMAKE_CURRENT_LIST_DIR}/field_bench.cpp)
  target_link_libraries(field_bench PRIVATE nupi_dictation_learn nupi_test_support)
  target_compile_definitions(field_bench PRIVATE NUPI_TEXT_WINDOW="$<TARGET_FILE:nupi_text_window>"
    NUPI_ATSPI_WALK="${CMAKE_CURRENT_LIST_DIR}/atspi_walk.py")
  add_dependencies(field_bench nupi_text_window)
endif()
