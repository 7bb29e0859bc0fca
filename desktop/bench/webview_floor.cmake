# The least WebKitGTK program (a window and a web view), the floor tools/bench measures
# qorva-desktop's start-up and memory against (Linux build only).
if(NOT WIN32)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(QV_FLOOR_DEPS REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  add_executable(webview_floor ${CMAKE_CURRENT_LIST_DIR}/webview_floor.c)
  target_link_libraries(webview_floor PRIVATE PkgConfig::QV_FLOOR_DEPS)
endif()
