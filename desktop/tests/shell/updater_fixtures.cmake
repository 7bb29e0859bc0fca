# The updater facility test's large package: 20 MiB, signed with the repository's test updater key
# by Debian's minisign (the key has no password).
if(CMAKE_SCRIPT_MODE_FILE)
  # cmake -DOUT=<file> -P updater_fixtures.cmake: writes the package.
  string(REPEAT "qorva-hr test package " 953251 body)  # 22 bytes each: 20,971,522 bytes
  file(WRITE ${OUT} ${body})
  return()
endif()
if(TARGET desktop_shell_updater)
  find_program(QV_MINISIGN minisign)
  if(QV_MINISIGN)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/updater-fixtures)
    set(pkg ${dir}/large-package.bin)
    set(key ${PROJECT_SOURCE_DIR}/common/tests/fixtures/minisign/test-updater.key)
    add_custom_command(
      OUTPUT ${pkg} ${pkg}.minisig
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${CMAKE_COMMAND} -DOUT=${pkg} -P ${CMAKE_CURRENT_LIST_FILE}
      COMMAND ${QV_MINISIGN} -S -s ${key} -m ${pkg} -x ${pkg}.minisig -t "large test package"
      DEPENDS ${CMAKE_CURRENT_LIST_FILE} ${key}
      VERBATIM)
    add_custom_target(qv_updater_fixtures DEPENDS ${pkg} ${pkg}.minisig)
    add_dependencies(desktop_shell_updater qv_updater_fixtures)
    target_compile_definitions(desktop_shell_updater PRIVATE QV_LARGE_PACKAGE="${pkg}")
  endif()
endif()
