# Shared build rules. Every folder of our own code uses qm_library / qm_tests so that
# warnings, sanitizers and the test layout are set in one place.
include(GoogleTest)

set(QM_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wno-missing-field-initializers -Werror)

set(QM_SANITIZER_FLAGS "")
# What every test of the build runs with, besides the folders it finds its files in.
set(QM_TEST_ENV QM_SOURCE_DIR=${PROJECT_SOURCE_DIR} QM_BINARY_DIR=${PROJECT_BINARY_DIR})
# Text the tests draw (the glyphs the atlas adds, pango-view's references, the client's
# window) comes from the fonts scripts/install-deps installs, whatever else the machine
# has; the configuration names them alone, with a cache of its own in the build tree.
set(QM_TEST_FONT_CACHE ${PROJECT_BINARY_DIR}/test-fonts/cache)
configure_file(${CMAKE_CURRENT_LIST_DIR}/test-fonts.conf.in ${PROJECT_BINARY_DIR}/test-fonts/fonts.conf @ONLY)
list(APPEND QM_TEST_ENV FONTCONFIG_FILE=${PROJECT_BINARY_DIR}/test-fonts/fonts.conf)
if(QM_SANITIZE)
  set(QM_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang's function sanitizer cannot compile coroutines ("Cannot represent a
    # difference across sections"); the rest of UBSan stays on.
    list(APPEND QM_SANITIZER_FLAGS -fno-sanitize=function)
  endif()
  add_compile_options(${QM_SANITIZER_FLAGS})
  add_link_options(${QM_SANITIZER_FLAGS})
  # The system's GL, X11 and SDL libraries keep allocations for the process's lifetime;
  # their leaks are not ours. Tests run as scripts/test runs them whoever starts them.
  list(APPEND QM_TEST_ENV ASAN_OPTIONS=detect_leaks=1
       LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/scripts/lsan-system.supp:print_suppressions=0)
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

# qm_test_cases(target labels): each GoogleTest case of `target` is its own CTest entry,
# "<target>.<Suite>.<Case>", so that a parallel run spreads the cases of one program as
# it spreads programs. The cases are listed when the program is linked.
function(qm_test_cases target labels)
  gtest_discover_tests(${target} TEST_PREFIX "${target}." DISCOVERY_TIMEOUT 120)
  # gtest_discover_tests hands its PROPERTIES on flattened, which splits a list-valued
  # one (two labels, two variables) into names and values; they are set here instead,
  # after the discovered cases are read, on the list of them the discovery wrote.
  set(props "${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake")
  file(WRITE ${props} "if(DEFINED ${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS [==[${labels}]==] TIMEOUT 600\n"
    "    ENVIRONMENT [==[${QM_TEST_ENV}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
endfunction()

# qm_tests(DIR dir DEPS ... [WHOLE_PROGRAM] [WAITING test ...]): one test executable per
# *_test.cpp in dir. Tests that need a display or an Xvnc are labelled by their file name
# ending in _gui_test.cpp / _e2e_test.cpp (gui, e2e; the others unit) so a run can select
# them. WHOLE_PROGRAM: the folder's tests drive the client's binary (and the stand-in's)
# in a real window; they carry `window` too, are built after both programs, and are not
# built with the sanitizers, whose run leaves them out. WAITING: the named tests spend
# minutes waiting on a throttled link at little CPU; they carry `waits`, so a run can
# start them beside the others instead of giving them a core each.
function(qm_tests)
  cmake_parse_arguments(ARG "WHOLE_PROGRAM" "DIR" "DEPS;WAITING" ${ARGN})
  if(ARG_WHOLE_PROGRAM AND QM_SANITIZE)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${ARG_DIR}/support/*.cpp)
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    add_executable(${stem} ${src} ${support})
    qm_apply_common(${stem})
    # A test's own files drive the code under test, which keeps the build's optimisation;
    # they are half of what the build compiles, and compile in about 60% of the time
    # without it (45% under the sanitizers).
    target_compile_options(${stem} PRIVATE -O0)
    target_link_libraries(${stem} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    if(QM_SANITIZE)
      target_link_libraries(${stem} PRIVATE qm_keep_loaded)
    endif()
    set(labels unit)
    if(stem MATCHES "_gui_test$")
      set(labels gui)
    elseif(stem MATCHES "_e2e_test$")
      set(labels e2e)
    endif()
    if(stem IN_LIST ARG_WAITING)
      list(APPEND labels waits)
    endif()
    if(ARG_WHOLE_PROGRAM)
      list(APPEND labels window)
      add_dependencies(${stem} quillmarsh-client workspace-sim)
    endif()
    qm_test_cases(${stem} "${labels}")
  endforeach()
endfunction()
