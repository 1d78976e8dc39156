# The real binary under Xvfb against the stand-in in this process, as the window tests
# run it; without the GUI half and the stand-in the bench is not built.
if(TARGET client_native_testing AND TARGET workspace_sim)
  target_link_libraries(${stem} PRIVATE client_native_testing workspace_sim_testing)
else()
  set_target_properties(${stem} PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
