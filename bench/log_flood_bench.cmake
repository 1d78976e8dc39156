# The log flood benchmark runs the client's session start-up against the stand-in
# in-process, as the file-transfer benchmark does.
if(TARGET client_native_app AND TARGET workspace_sim)
  target_link_libraries(${stem} PRIVATE client_native_app workspace_sim_testing)
else()
  set_target_properties(${stem} PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
