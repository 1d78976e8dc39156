# cmake -DPROGRAM=planted_leak -DLIBRARY=libplanted_library.so -P expect_leak.cmake
# Passes when the program fails on its own leak alone, the report naming the function
# that lost it: the library's block is not reported after the library was unloaded.
execute_process(COMMAND ${PROGRAM} ${LIBRARY} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
message("${out}")
if(rc EQUAL 0)
  message(FATAL_ERROR "the planted leak passed: the leak check is off")
endif()
if(NOT out MATCHES "Direct leak of 4242 byte\\(s\\) in 1 object\\(s\\) allocated from:\n[^\n]*\n[^\n]* in [^\n]*plant_leak")
  message(FATAL_ERROR "no report of the planted leak that names plant_leak (is the symbolizer installed?)")
endif()
if(NOT out MATCHES "SUMMARY: AddressSanitizer: 4242 byte\\(s\\) leaked in 1 allocation\\(s\\)")
  message(FATAL_ERROR "more than the planted leak was reported: what the unloaded library kept counts as leaked")
endif()
