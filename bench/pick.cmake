# The WebM track check on 200 files of 1 MB to 2 GB (sparse media after a
# real header), beside mkvmerge -J on the same files: time and bytes read.
# And a 128 MiB export read whole: time and peak memory. Run
# build/.../pick_bench (needs gst-launch-1.0 and mkvmerge).
if(TARGET nupi_pick)
  add_executable(pick_bench ${CMAKE_CURRENT_LIST_DIR}/pick_bench.cpp)
  target_link_libraries(pick_bench PRIVATE nupi_pick nupi_test_support fmt::fmt)
endif()
