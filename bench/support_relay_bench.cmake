# The support relay benchmark runs the stand-in's relay and the client's relay task in
# one process, and uploads the stored frame with OpenGL as the endpoint screen does
# (SDL and GL come with the GUI half of the client). Without those halves it is not built.
if(TARGET client_native_support AND TARGET workspace_sim AND TARGET client_native_ui)
  target_link_libraries(support_relay_bench PRIVATE client_native_support workspace_sim client_native_ui)
else()
  set_target_properties(support_relay_bench PROPERTIES EXCLUDE_FROM_ALL TRUE)
endif()
