# The slow-link benchmark runs the real client and TigerVNC's viewer under Xvfb, the
# stand-in in-process, and the tests' slow path and photo-like desktops.
if(TARGET client_native_testing AND TARGET workspace_sim)
  target_link_libraries(${stem} PRIVATE client_native_testing client_core_testing workspace_sim_testing)
  add_dependencies(${stem} quillmarsh-client)
else()
  set_target_properties(${stem} PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
