# The pipe client's round trips run the helper's own pipe server in the test process.
if(TARGET desktop_client_pipe AND TARGET qv_helper_core)
  target_link_libraries(desktop_client_pipe PRIVATE qv_helper_core)
endif()
