# Shared build rules. Every folder of our own code uses qm_library / qm_tests so that
# warnings, sanitizers and the test layout are set in one place.

set(QM_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wno-missing-field-initializers -Werror)

set(QM_SANITIZER_FLAGS "")
if(QM_SANITIZE)
  set(QM_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang's function sanitizer cannot compile coroutines ("Cannot represent a
    # difference across sections"); the rest of UBSan stays on.
    list(APPEND QM_SANITIZER_FLAGS -fno-sanitize=function)
  endif()
  add_compile_options(${QM_SANITIZER_FLAGS})
  add_link_options(${QM_SANITIZER_FLAGS})
endif()

if(QM_FUZZ)
  # Coverage for the fuzzers across all of our code; the fuzz targets add the driver.
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_link_options(-fsanitize=fuzzer-no-link)
endif()

# Our code includes by path from the repository root: #include "client/core/json.hpp".
function(qm_apply_common target)
  target_compile_options(${target} PRIVATE ${QM_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# qm_library(name DIR dir [DEPS ...]): a static library of every .cpp directly in dir.
function(qm_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  add_library(${name} STATIC ${srcs})
  qm_apply_common(${name})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# qm_tests(DIR dir DEPS ...): one test executable per *_test.cpp in dir, registered with CTest.
# Tests that need a display or an Xvnc are labelled by their file name ending in
# _gui_test.cpp / _e2e_test.cpp so a run can select them.
function(qm_tests)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${ARG_DIR}/support/*.cpp)
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    add_executable(${stem} ${src} ${support})
    qm_apply_common(${stem})
    target_link_libraries(${stem} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    set(labels unit)
    if(stem MATCHES "_gui_test$")
      set(labels gui)
    elseif(stem MATCHES "_e2e_test$")
      set(labels e2e)
    endif()
    add_test(NAME ${stem} COMMAND ${stem})
    set_tests_properties(${stem} PROPERTIES LABELS "${labels}" TIMEOUT 600
      ENVIRONMENT "QM_SOURCE_DIR=${PROJECT_SOURCE_DIR};QM_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endforeach()
endfunction()
