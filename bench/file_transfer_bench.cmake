# The file-transfer benchmark runs the client's session start-up against the stand-in
# in-process, so it links both.
if(TARGET client_native_files AND TARGET workspace_sim)
  target_link_libraries(${stem} PRIVATE client_native_files client_native_app workspace_sim client_core_testing)
  # The stand-in viewer of the tests' fixture takes the RFB pipe.
  target_sources(${stem} PRIVATE ${PROJECT_SOURCE_DIR}/server/workspace-sim/tests/support/sim_fixture.cpp)
else()
  set_target_properties(${stem} PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
