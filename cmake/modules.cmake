# orlo_module(NAME [DEPS ...]): a static library of every .cpp in the calling folder.
function(orlo_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# orlo_tests(NAME [SERIAL filter] [DEPS ...]): one test program of every test_*.cpp in the calling folder, run by
# CTest. Tests matching the GoogleTest filter SERIAL (heavy ones that would slow their neighbours' bounded waits) run
# alone.
function(orlo_tests name)
  cmake_parse_arguments(ARG "" "SERIAL" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} test_support GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/tests")
  target_compile_definitions(${name} PRIVATE
    ORLO_SHARED_DIR="${ORLO_SHARED_DIR}"
    ORLO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    ORLO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(ARG_SERIAL)
    gtest_discover_tests(${name} WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" DISCOVERY_TIMEOUT 60
                         TEST_FILTER "-${ARG_SERIAL}" PROPERTIES TIMEOUT 600 LABELS ${name})
    gtest_discover_tests(${name} WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" DISCOVERY_TIMEOUT 60
                         TEST_FILTER "${ARG_SERIAL}" PROPERTIES TIMEOUT 600 LABELS ${name} RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(${name} WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 600 LABELS ${name})
  endif()
endfunction()
