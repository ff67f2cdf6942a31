# kelo_module(NAME DEPS dep... [TEST_DEPS dep...])
# Builds the static library kelo_<NAME> from the folder's *.cpp files (tests excluded) and,
# when the folder has *_test.cpp files, one test binary kelo_<NAME>_test registered with CTest.
function(kelo_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(sources)
    add_library(kelo_${name} STATIC ${sources})
    target_include_directories(kelo_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(kelo_${name} PUBLIC ${ARG_DEPS})
  else()  # headers only
    add_library(kelo_${name} INTERFACE)
    target_include_directories(kelo_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(kelo_${name} INTERFACE ${ARG_DEPS})
  endif()
  if(tests)
    add_executable(kelo_${name}_test ${tests})
    target_link_libraries(kelo_${name}_test PRIVATE kelo_${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(kelo_${name}_test PRIVATE
      KELO_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/../shared/testdata")
    gtest_discover_tests(kelo_${name}_test DISCOVERY_TIMEOUT 120
      PROPERTIES ENVIRONMENT "KELO_TESTDATA_DIR=${PROJECT_SOURCE_DIR}/../shared/testdata")
  endif()
endfunction()
