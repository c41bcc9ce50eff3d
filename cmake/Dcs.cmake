# Build helpers shared by every directory.
#
#   dcs_library(NAME [SOURCES ...] [DEPS ...] [SHARED])
#       A library from the given sources, or from every *.cpp of the current
#       directory (tests/ excluded) when SOURCES is empty.
#   dcs_tests(NAME [DEPS ...] [TSAN])
#       One GoogleTest program from tests/*.cpp of the current directory.
#       TSAN marks it for the ThreadSanitizer run of ./test.
#   dcs_fuzz(NAME SOURCES ... [DEPS ...])
#       A libFuzzer target (only in a DCS_FUZZ build); sources live in fuzz/.
#   dcs_bench(NAME SOURCES ... [DEPS ...])
#       A Google Benchmark program (built, never run by the test job).
#
# Programs, in-process servers and their hosts: cmake/DcsServers.cmake.

set(DCS_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(DCS_WERROR)
  list(APPEND DCS_WARNINGS -Werror)
endif()

if(DCS_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(DCS_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=thread)
endif()
if(DCS_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

function(dcs_library name)
  cmake_parse_arguments(A "SHARED" "" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(A_SHARED)
    add_library(${name} SHARED ${A_SOURCES})
  else()
    add_library(${name} STATIC ${A_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${DCS_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

set_property(GLOBAL PROPERTY DCS_TSAN_TESTS "")

function(dcs_tests name)
  cmake_parse_arguments(A "TSAN" "" "DEPS;SOURCES" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  endif()
  if(NOT A_SOURCES)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${DCS_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    DCS_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    DCS_BINARY_DIR="${PROJECT_BINARY_DIR}"
    DCS_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests")
  set(labels unit)
  if(A_TSAN)
    set(labels tsan)
    set_property(GLOBAL APPEND PROPERTY DCS_TSAN_TESTS ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${labels}" TIMEOUT 300)
endfunction()

function(dcs_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT DCS_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${DCS_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY DCS_FUZZ_TARGETS ${name})
endfunction()

function(dcs_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT DCS_BENCH OR DCS_FUZZ OR DCS_SANITIZE)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${DCS_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  target_compile_definitions(${name} PRIVATE DCS_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()
