# The session view's texture upload needs the GUI half of the client (SDL, OpenGL) and
# zlib for the bench's own ZRLE encoder; without the GUI half the bench is not built.
if(TARGET client_native_frame)
  target_link_libraries(update_latency_bench PRIVATE client_native_frame ZLIB::ZLIB)
else()
  set_target_properties(update_latency_bench PROPERTIES EXCLUDE_FROM_ALL TRUE)
endif()
