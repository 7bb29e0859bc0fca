# GoogleTest: Debian's build natively; for the Windows target, built from Debian's sources.
if(WIN32)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  add_library(qv_gtest INTERFACE)
  target_link_libraries(qv_gtest INTERFACE gmock_main)
else()
  find_package(GTest REQUIRED)
  add_library(qv_gtest INTERFACE)
  target_link_libraries(qv_gtest INTERFACE GTest::gmock_main GTest::gmock GTest::gtest)
endif()

# qv_add_test(name SOURCES a.cpp ... LIBS lib ... [LABELS l ...] [ENV K=V ...])
# One test executable; under the Windows build CTest runs it through Wine.
function(qv_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qv_gtest)
  # Where tests find the fixtures of the repository (common/tests/fixtures, ...).
  target_compile_definitions(${name} PRIVATE QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # The updater's public-key file the build trusts.
  target_compile_definitions(${name} PRIVATE QV_UPDATER_KEY_FILE="${QV_UPDATER_KEY_FILE}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
endfunction()

# Keeps, from a list of sources, the back ends of the OS being built: foo_win.cpp only for
# Windows, foo_linux.cpp only for Linux (and so foo_win_test.cpp, foo_linux_test.cpp); portable
# files always.
function(qv_select_platform_sources var)
  set(kept)
  foreach(f ${${var}})
    if(f MATCHES "_win(_test)?\\.cpp$")
      if(WIN32)
        list(APPEND kept ${f})
      endif()
    elseif(f MATCHES "_linux(_test)?\\.cpp$")
      if(NOT WIN32)
        list(APPEND kept ${f})
      endif()
    else()
      list(APPEND kept ${f})
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

# qv_target_sources(<target> <file>...): adds one source folder's files (relative to the calling
# CMakeLists.txt) to <target>, with the back ends of the other OS left out.
function(qv_target_sources target)
  list(TRANSFORM ARGN PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE files)
  qv_select_platform_sources(files)
  target_sources(${target} PRIVATE ${files})
endfunction()

# One test executable per <dir>/<name>_test.cpp (platform-selected), named <prefix>_<name>, linked
# with LIBS. SUPPORT names the tests' root folder (default: <dir>): its support/*.cpp files are
# shared by every test, and tests include "support/..." from there.
function(qv_tests_from_dir dir prefix)
  cmake_parse_arguments(T "" "SUPPORT" "LIBS" ${ARGN})
  if(NOT T_SUPPORT)
    set(T_SUPPORT ${dir})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  qv_select_platform_sources(tests)
  file(GLOB support CONFIGURE_DEPENDS ${T_SUPPORT}/support/*.cpp)
  qv_select_platform_sources(support)
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    string(REGEX REPLACE "_test$" "" n ${n})
    qv_add_test(${prefix}_${n} SOURCES ${t} ${support} LIBS ${T_LIBS})
    target_include_directories(${prefix}_${n} PRIVATE ${T_SUPPORT})
  endforeach()
endfunction()
