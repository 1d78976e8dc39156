# The JSON benchmark measures against Boost.JSON, parsing the same bytes in the same run.
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json)
target_link_libraries(${stem} PRIVATE Boost::json)
