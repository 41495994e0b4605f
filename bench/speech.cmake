# Recognition clients: release-to-final overhead against the local speech fake
# over TLS, beside an aiohttp peer (interleaved). Run build/.../bench/speech_bench [dictations]
# (never run by `make test`).
if(TARGET nupi_dictate_stream)
  add_executable(speech_bench ${CMAKE_CURRENT_LIST_DIR}/speech_bench.cpp)
  target_compile_definitions(speech_bench PRIVATE NUPI_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_compile_options(speech_bench PRIVATE -Wno-mismatched-new-delete)
  target_link_libraries(speech_bench PRIVATE nupi_dictate_stream nupi_test_support fmt::fmt)
endif()
