# The audio frame benchmark reads the same bytes with Boost.JSON in the same run.
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json)
target_link_libraries(${stem} PRIVATE Boost::json client_core_audio)
