# One static library per folder of src/: every *.cpp of the folder except
# *_test.cpp (unit tests, one test program per folder) and *_fuzz.cpp
# (libFuzzer targets, one program each) and main.cpp.  A new file joins its library by
# being there; re-run cmake (CONFIGURE_DEPENDS does it on the next build).
function(updater_subsystem name)
  cmake_parse_arguments(S "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  set(srcs ${all})
  list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(fuzzers)
    list(REMOVE_ITEM srcs ${fuzzers})
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${S_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${S_DEPS})
  endif()
  if(UPDATER_TESTS AND tests AND NOT UPDATER_FUZZ)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${S_TEST_DEPS} GTest::gtest GTest::gtest_main
                          GTest::gmock Threads::Threads)
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST)
    # Labels "unit" and the folder's name (the tsan preset picks tests by
    # the latter).  Set after discovery: a list passed through
    # gtest_discover_tests' PROPERTIES loses its separator.
    set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${label_script}
         "if(${name}_tests_TESTS)\n"
         "  set_tests_properties(\${${name}_tests_TESTS} PROPERTIES LABELS \"unit;${name}\")\n"
         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
  endif()
  if(UPDATER_FUZZ)
    foreach(f ${fuzzers})
      get_filename_component(fname ${f} NAME_WE)
      add_executable(${fname} ${f})
      target_link_libraries(${fname} PRIVATE ${name} -fsanitize=fuzzer)
    endforeach()
  endif()
endfunction()
