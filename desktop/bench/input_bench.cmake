# What one keyboard or mouse event costs the hook path (Google Benchmark; Linux build only).
if(NOT WIN32)
  find_package(benchmark REQUIRED)
  add_executable(input_bench ${CMAKE_CURRENT_LIST_DIR}/input_bench.cpp)
  target_link_libraries(input_bench PRIVATE qv_desktop_core benchmark::benchmark_main)
endif()
