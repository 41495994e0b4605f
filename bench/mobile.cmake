# Notes service client: upload throughput of a 200 MiB file to the local
# fake, side by side with `curl -T` of the same file to the same fake.
# Run build/.../bench/mobile_upload_bench [MiB] (never run by `make test`).
if(TARGET nupi_mobile)
  find_package(OpenSSL REQUIRED)
  add_executable(mobile_upload_bench ${CMAKE_CURRENT_LIST_DIR}/mobile_upload_bench.cpp)
  target_include_directories(mobile_upload_bench PRIVATE ${CMAKE_SOURCE_DIR}/mobile/tests)
  target_compile_definitions(mobile_upload_bench PRIVATE NUPI_SOURCE_DIR_FALLBACK="${CMAKE_SOURCE_DIR}")
  target_link_libraries(mobile_upload_bench PRIVATE nupi_mobile nupi_test_support fmt::fmt OpenSSL::Crypto)
endif()
