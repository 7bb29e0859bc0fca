# The Windows install test's packages, built by Debian's wixl on the build machine: a small product
# of its own at versions 1.0.1 and 1.0.2.
if(WIN32 AND TARGET desktop_shell_package_install_win)
  target_link_libraries(desktop_shell_package_install_win PRIVATE msi advapi32)
  find_program(QV_WIXL wixl)
  if(QV_WIXL)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/package-install-fixtures)
    set(src ${CMAKE_CURRENT_LIST_DIR}/fixtures/installer-test.wxs)
    file(MAKE_DIRECTORY ${dir})  # wixl takes the payload relative to its working folder
    set(outputs)
    foreach(v 1.0.1 1.0.2)
      file(WRITE ${dir}/payload-${v}.txt "payload ${v}\n")
      add_custom_command(
        OUTPUT ${dir}/installer-test-${v}.msi
        COMMAND ${QV_WIXL} -D Version=${v} -D Payload=payload-${v}.txt -o ${dir}/installer-test-${v}.msi ${src}
        DEPENDS ${src}
        WORKING_DIRECTORY ${dir}
        VERBATIM)
      list(APPEND outputs ${dir}/installer-test-${v}.msi)
    endforeach()
    add_custom_target(qv_package_install_fixtures DEPENDS ${outputs})
    add_dependencies(desktop_shell_package_install_win qv_package_install_fixtures)
    target_compile_definitions(desktop_shell_package_install_win PRIVATE QV_PACKAGE_INSTALL_FIXTURES="${dir}")
  endif()
endif()
