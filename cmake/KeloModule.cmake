# kelo_module(NAME DEPS dep... [TEST_DEPS dep...] [SOURCES file... TESTS file...])
# Builds the static library kelo_<NAME> from the folder's *.cpp files (tests excluded) and,
# when the folder has *_test.cpp files, one test binary kelo_<NAME>_test registered with CTest.
# A folder that holds several libraries names each one's SOURCES and TESTS instead.
function(kelo_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;SOURCES;TESTS" ${ARGN})
  if(ARG_SOURCES OR ARG_TESTS)
    list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE sources)
    list(TRANSFORM ARG_TESTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE tests)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(tests)
      list(REMOVE_ITEM sources ${tests})
    endif()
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
