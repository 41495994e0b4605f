# Dictation delivery: the answer time of one delivery (lend, Ctrl+V, read-back,
# clipboard back) into a GTK text view, beside xdotool typing the same text and
# the same AT-SPI read confirming it (run under tests/harness/with-desktop).
if(TARGET nupi_dictation_deliver AND TARGET nupi_text_window AND TARGET nupi-clipboard)
  add_executable(deliver_bench ${CMAKE_CURRENT_LIST_DIR}/deliver_bench.cpp)
  target_link_libraries(deliver_bench PRIVATE nupi_dictation_deliver)
  target_compile_definitions(deliver_bench PRIVATE NUPI_TEXT_WINDOW="$<TARGET_FILE:nupi_text_window>"
    NUPI_CLIPBOARD_PROGRAM="$<TARGET_FILE:nupi-clipboard>")
  add_dependencies(deliver_bench nupi_text_window nupi-clipboard)
endif()
