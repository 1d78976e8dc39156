# The file-transfer benchmark runs the client's session start-up against the stand-in
# in-process, so it links both.
if(TARGET client_native_files AND TARGET workspace_sim)
  # The stand-in viewer of the tests' fixture takes the RFB pipe.
  target_link_libraries(${stem} PRIVATE client_native_files client_native_app workspace_sim_testing)
else()
  set_target_properties(${stem} PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
