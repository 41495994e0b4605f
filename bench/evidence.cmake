# The orphan scan against opusinfo, and the level meters' call time and CPU
# against parec: run build/.../evidence_bench (see its head comment).
if(TARGET nupi_capture_session)
  add_executable(evidence_bench ${CMAKE_CURRENT_LIST_DIR}/evidence_bench.cpp)
  pkg_check_modules(EVIDENCE_OPUS REQUIRED IMPORTED_TARGET opus)
  target_link_libraries(evidence_bench PRIVATE nupi_capture_session nupi_capture_pulse PkgConfig::EVIDENCE_OPUS fmt::fmt)
endif()
