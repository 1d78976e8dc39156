# ImGui's OpenGL renderer as the reference and the client's fonts: the GUI half of the
# client; without it the bench is not built.
if(TARGET client_native_frame)
  target_link_libraries(cpu_raster_bench PRIVATE client_native_frame client_native_testing)
else()
  set_target_properties(cpu_raster_bench PROPERTIES EXCLUDE_FROM_ALL TRUE)
endif()
