# What a screenshot and a fingerprint cost on a 1920 × 1080 screen: capture, scale, encode
# (Google Benchmark; Linux build only, with an X display such as Xvfb).
if(NOT WIN32)
  find_package(benchmark REQUIRED)
  add_executable(screen_bench ${CMAKE_CURRENT_LIST_DIR}/screen_bench.cpp)
  target_link_libraries(screen_bench PRIVATE qv_desktop_core benchmark::benchmark_main)
endif()

# The screen commands against Pillow on a 2560 × 1440 display (screen_vs_pillow.sh runs it).
if(NOT WIN32)
  find_package(X11 REQUIRED)
  add_executable(screen_vs_pillow ${CMAKE_CURRENT_LIST_DIR}/screen_vs_pillow.cpp)
  target_link_libraries(screen_vs_pillow PRIVATE qv_desktop_core X11::X11)
endif()
