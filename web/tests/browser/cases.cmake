# Included by CTest when it starts: one entry web_browser/<key> per browser
# case, each run alone in its own browser (run.mjs --case). Set by the
# including file: nupi_node, nupi_web and nupi_env.
execute_process(COMMAND "${nupi_node}" tests/browser/run.mjs --list
  WORKING_DIRECTORY "${nupi_web}" OUTPUT_VARIABLE nupi_keys ERROR_VARIABLE nupi_err RESULT_VARIABLE nupi_rc
  TIMEOUT 60)
if(NOT nupi_rc EQUAL 0)
  # An entry that fails and says why, rather than cases that silently vanish.
  add_test(web_browser_LIST_FAILED "${nupi_node}" tests/browser/run.mjs --list)
  set_tests_properties(web_browser_LIST_FAILED PROPERTIES LABELS browser WORKING_DIRECTORY "${nupi_web}"
    ENVIRONMENT "${nupi_env}" FAIL_REGULAR_EXPRESSION ".")
  return()
endif()
string(REPLACE "\n" ";" nupi_keys "${nupi_keys}")
foreach(nupi_key IN LISTS nupi_keys)
  if(nupi_key STREQUAL "")
    continue()
  endif()
  add_test("web_browser/${nupi_key}" "${nupi_node}" tests/browser/run.mjs --case "${nupi_key}")
  # A case has 120 s (a hang guard: the screens cases take three themes and
  # an axe pass each), its browser 90 s to start. Each case starts its own
  # chromium and page server: two of CTest's slots each, so that at most half
  # as many run side by side as other tests against real servers.
  set_tests_properties("web_browser/${nupi_key}" PROPERTIES LABELS browser TIMEOUT 300 PROCESSORS 2
    WORKING_DIRECTORY "${nupi_web}" ENVIRONMENT "${nupi_env}")
endforeach()
