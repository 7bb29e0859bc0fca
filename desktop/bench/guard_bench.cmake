# What the attendance guard costs while the employee is clocked in and idle: the real watchdog
# thread for 60 s against a loopback stand-in of the service, and one watchdog pass on fakes
# (Google Benchmark; Linux build only).
if(NOT WIN32)
  find_package(benchmark REQUIRED)
  add_executable(guard_bench ${CMAKE_CURRENT_LIST_DIR}/guard_bench.cpp
                             ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/stand_in_server.cpp)
  target_include_directories(guard_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(guard_bench PRIVATE qv_desktop_core benchmark::benchmark_main)
endif()
