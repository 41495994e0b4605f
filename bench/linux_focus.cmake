# The foreground lookup (X11 against xdotool + xprop; KWin) and the call
# notice's post against notify-send. Run under the harnesses:
#   tests/harness/with-desktop build/test/bench/focus_bench x11
#   tests/harness/with-kwin    build/test/bench/focus_bench kwin
#   tests/harness/with-kwin    sh -c 'mako & build/test/bench/focus_bench notice'
#   tests/harness/with-gnome-shell sh -c '<install and enable the extension,
#     $NUPI_GNOME_CTL restart>; build/test/bench/focus_bench gnome'
# (bench/focus_run.sh runs all four)
if(TARGET nupi_linux AND TARGET nupi_x11_window)
  add_executable(focus_bench ${CMAKE_CURRENT_LIST_DIR}/focus_bench.cpp)
  target_link_libraries(focus_bench PRIVATE nupi_linux)
  target_compile_definitions(focus_bench PRIVATE
    NUPI_KWIN_SCRIPT="${CMAKE_SOURCE_DIR}/packaging/focus/kwin-focus.js"
    NUPI_TEST_WINDOW="$<TARGET_FILE:nupi_x11_window>")
endif()
