# Browser return to sign-in answer (token exchange and account read over TLS
# to the local fake), beside curl making the same POST and GET in one run.
# Run build/.../bench/signin_bench [runs] (never run by `make test`).
if(TARGET nupi_mobile)
  find_package(OpenSSL REQUIRED)
  add_executable(signin_bench ${CMAKE_CURRENT_LIST_DIR}/signin_bench.cpp)
  target_include_directories(signin_bench PRIVATE ${CMAKE_SOURCE_DIR}/mobile/tests)
  target_compile_definitions(signin_bench PRIVATE NUPI_SOURCE_DIR_FALLBACK="${CMAKE_SOURCE_DIR}")
  target_link_libraries(signin_bench PRIVATE nupi_mobile nupi_test_support fmt::fmt OpenSSL::Crypto)
endif()
