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
#   dcs_bench(NAME SOURCES ... [DEPS ...] [RUN_ARGS ...])
#       A Google Benchmark program, built but never measured by the test job; its test NAME_runs
#       (scripts/bench-runs.sh) checks its --help and a short run; RUN_ARGS are added to that run's
#       arguments (a filter to its quick benchmarks, "^$" for set-up and end alone where every
#       benchmark runs a fixed scenario of many seconds).
#
# Programs, in-process servers and their hosts: cmake/DcsServers.cmake.

# Unity builds: each library, program and test program compiles its sources in batches, so that
# the headers they share are parsed and their inline code generated once per batch, not once per
# file. A source that cannot share a batch with its neighbours (names of its own that clash with
# theirs) is listed in cmake/UnityApart.cmake and compiled alone. -DDCS_UNITY=OFF compiles every
# source alone, as a check that each one includes what it uses.
option(DCS_UNITY "Compile the sources of each target in batches (unity build)" ON)
set(CMAKE_UNITY_BUILD ${DCS_UNITY})
set(CMAKE_UNITY_BUILD_BATCH_SIZE 16)

# Release builds optimise at -O2, as distributions build their packages: -O3 cost a sixth more
# build time for no gain the benchmarks could show.
foreach(_lang C CXX)
  string(REPLACE "-O3" "-O2" CMAKE_${_lang}_FLAGS_RELEASE "${CMAKE_${_lang}_FLAGS_RELEASE}")
endforeach()

set(DCS_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
# GCC takes every source of a unity batch but the first for a header, and so warns of each class
# that holds a member of its own file's anonymous namespace; within one source that is no fault.
if(DCS_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND DCS_WARNINGS -Wno-subobject-linkage)
endif()
if(DCS_WERROR)
  list(APPEND DCS_WARNINGS -Werror)
endif()

# Sanitizer reports need file and line only: line tables keep them and build and link much
# faster than full debug information (they come after the build type's -g and win).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(DCS_SANITIZE_DEBUG_INFO -gline-tables-only)
else()
  set(DCS_SANITIZE_DEBUG_INFO -g1)
endif()
# Sanitizer builds optimise the code under test a little (-O1, whatever the build type): it runs
# several times faster than at -O0, and the reports still name file and line. The test programs'
# own sources stay at -O0 (DCS_TEST_OPTIONS below), which compiles at a third of the cost.
if(DCS_SANITIZE)
  add_compile_options(-O1)
endif()
if(DCS_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
                      ${DCS_SANITIZE_DEBUG_INFO})
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(DCS_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer ${DCS_SANITIZE_DEBUG_INFO})
  add_link_options(-fsanitize=thread)
endif()
# The fuzzers' coverage counters go into the static libraries (_dcs_pch) and the fuzz targets
# (dcs_fuzz) only: the test programs and the deliverables have no use for them.
set(DCS_FUZZ_COVERAGE "")
if(DCS_FUZZ)
  set(DCS_FUZZ_COVERAGE -fsanitize=fuzzer-no-link)
endif()

# lld links every program and library: the test programs and the hosts carry whole archives, and
# lld takes a fraction of the GNU linker's time for them.
option(DCS_LLD "Link with lld (scripts/packages.txt installs it)" ON)
if(DCS_LLD)
  find_program(DCS_LLD_PROGRAM NAMES ld.lld)
  if(DCS_LLD_PROGRAM)
    add_link_options(-fuse-ld=lld)
  else()
    message(WARNING "ld.lld not found: linking with the compiler's default linker")
  endif()
endif()

# A release build optimises the test programs' own sources for debugging (-Og instead of -O3:
# GCC spends less than half the time on them, and they are the largest part of the build); the
# libraries and programs under test keep the build type's flags. GCC 12 takes the short string
# buffer of std::string for the whole string in its object-size warnings at these levels (false
# reports on string concatenations); those three warnings stay on in clang's build of the same
# tests.
option(DCS_TEST_OG "Compile the test programs' own sources with -Og in an optimised build" ON)
set(DCS_TEST_OPTIONS "")
if(DCS_SANITIZE)
  set(DCS_TEST_OPTIONS -O0)
elseif(DCS_TEST_OG AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
  set(DCS_TEST_OPTIONS -Og)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND DCS_TEST_OPTIONS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
  endif()
endif()

# Precompiled headers: the standard headers the sources use most, built once for every static
# library (dcs_lib_pch, clang's builds) and once, with GoogleTest, for every test program
# (dcs_test_pch); a test
# program whose flags differ from the others' (Qt programs add -fPIC) goes without: it is one
# unity batch, and a header of its own would cost more than it saves. Off, every source parses
# the headers itself.
option(DCS_PCH "Precompile the standard and GoogleTest headers" ON)
set(DCS_PCH_HEADERS <algorithm> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring> <filesystem>
  <fstream> <functional> <map> <memory> <mutex> <sstream> <string> <thread> <vector>)
set(DCS_TEST_PCH_HEADERS <gtest/gtest.h> ${DCS_PCH_HEADERS})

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

# The unit test programs; off where a build serves the deliverables alone (./test's release stage,
# whose tests are the end-to-end runs of the deliverables, and ./run).
option(DCS_UNIT_TESTS "Build the unit test programs (dcs_tests)" ON)

function(dcs_tests name)
  cmake_parse_arguments(A "TSAN" "" "DEPS;SOURCES" ${ARGN})
  if(NOT DCS_UNIT_TESTS)
    return()
  endif()
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  endif()
  if(NOT A_SOURCES)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${DCS_WARNINGS} ${DCS_TEST_OPTIONS})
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
  set_property(GLOBAL APPEND PROPERTY DCS_TEST_PROGRAMS ${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${labels}" TIMEOUT 300)
endfunction()

# Once every directory is configured (a target's links, and so its flags, are complete only
# then): gives every static library its fuzz build's coverage counters, the tests' helper
# programs a sanitizer build's test options, and every static library and test program its
# precompiled header.
function(_dcs_pch)
  _dcs_all_targets(${PROJECT_SOURCE_DIR} targets)
  set(libraries "")
  get_property(programs GLOBAL PROPERTY DCS_TEST_PROGRAMS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
      list(APPEND libraries ${t})
      target_compile_options(${t} PRIVATE ${DCS_FUZZ_COVERAGE})
    endif()
    # A sanitizer build compiles the tests' helper programs and libraries (all their sources in a
    # tests/ folder) as it compiles the test programs. (An optimised build keeps its flags for
    # them: benchmarks measure against some.)
    if(DCS_SANITIZE AND NOT t IN_LIST programs AND type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
      get_target_property(sources ${t} SOURCES)
      set(helper ON)
      foreach(src IN LISTS sources)
        if(NOT src MATCHES "(^|/)tests/")
          set(helper OFF)
        endif()
      endforeach()
      if(helper)
        target_compile_options(${t} PRIVATE ${DCS_TEST_OPTIONS})
      endif()
    endif()
  endforeach()
  if(NOT DCS_PCH)
    return()
  endif()
  # ccache caches a compilation with a precompiled header only when told to.
  set(launcher "")
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set(launcher ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
  # GCC loses the system-header mark of the precompiled standard headers' inlined code in its
  # object-size warnings (false reports from <string> in the libraries' own code): the libraries
  # share a precompiled header in clang's builds only.
  if(libraries AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_library(dcs_lib_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/Pch.cpp)
    target_compile_options(dcs_lib_pch PRIVATE ${DCS_WARNINGS} ${DCS_FUZZ_COVERAGE})
    target_precompile_headers(dcs_lib_pch PRIVATE ${DCS_PCH_HEADERS})
    foreach(t IN LISTS libraries dcs_lib_pch)
      if(launcher)
        set_property(TARGET ${t} PROPERTY CXX_COMPILER_LAUNCHER ${launcher})
      endif()
      if(NOT t STREQUAL "dcs_lib_pch")
        target_precompile_headers(${t} REUSE_FROM dcs_lib_pch)
      endif()
    endforeach()
  endif()
  _dcs_test_pch("${launcher}")
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _dcs_pch)

# Marks the sources of cmake/UnityApart.cmake in every directory that builds them.
include(${CMAKE_CURRENT_LIST_DIR}/UnityApart.cmake)
function(_dcs_unity_apart)
  if(NOT DCS_UNITY OR NOT DCS_UNITY_APART)
    return()
  endif()
  _dcs_all_directories(${PROJECT_SOURCE_DIR} dirs)
  list(TRANSFORM DCS_UNITY_APART PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE files)
  foreach(f IN LISTS files)
    if(NOT EXISTS ${f})
      message(FATAL_ERROR "cmake/UnityApart.cmake names ${f}, which does not exist")
    endif()
  endforeach()
  set_source_files_properties(${files} DIRECTORY ${dirs} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _dcs_unity_apart)

function(_dcs_test_pch launcher)
  get_property(programs GLOBAL PROPERTY DCS_TEST_PROGRAMS)
  if(NOT programs)
    return()
  endif()
  add_executable(dcs_test_pch ${PROJECT_SOURCE_DIR}/cmake/Pch.cpp)
  target_compile_options(dcs_test_pch PRIVATE ${DCS_WARNINGS} ${DCS_TEST_OPTIONS})
  target_link_libraries(dcs_test_pch PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
  target_precompile_headers(dcs_test_pch PRIVATE ${DCS_TEST_PCH_HEADERS})
  if(launcher)
    set_property(TARGET dcs_test_pch PROPERTY CXX_COMPILER_LAUNCHER ${launcher})
  endif()
  foreach(t IN LISTS programs)
    if(launcher)
      set_property(TARGET ${t} PROPERTY CXX_COMPILER_LAUNCHER ${launcher})
    endif()
    _dcs_link_closure(${t} closure)
    set(own OFF)
    foreach(lib IN LISTS closure)
      if(lib MATCHES "^Qt6::")
        set(own ON)
      endif()
    endforeach()
    if(NOT own)
      target_precompile_headers(${t} REUSE_FROM dcs_test_pch)
    endif()
  endforeach()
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
  target_compile_options(${name} PRIVATE ${DCS_FUZZ_COVERAGE})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY DCS_FUZZ_TARGETS ${name})
endfunction()

function(dcs_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;RUN_ARGS" ${ARGN})
  if(NOT DCS_BENCH OR DCS_FUZZ OR DCS_SANITIZE)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${DCS_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  target_compile_definitions(${name} PRIVATE DCS_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # Its --help and a short run, each benchmark briefly.
  add_test(NAME ${name}_runs COMMAND ${PROJECT_SOURCE_DIR}/scripts/bench-runs.sh $<TARGET_FILE:${name}> ${A_RUN_ARGS}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  set_tests_properties(${name}_runs PROPERTIES LABELS bench TIMEOUT 120)
endfunction()

# Deliverables never link against each other: each deliverable's own classes live in its core
# library, and the names of those classes repeat between deliverables (CAppErr, CXls …), as do
# the event-kind numbers of the two collection services. dcs_check_deliverables() walks the link
# closure of every target and stops the configuration when one target would link the cores of
# two deliverables.
#
#   dcs_check_deliverables(DELIVERABLE=core_target ...)
function(_dcs_link_closure target out)
  set(seen "")
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    set(libs "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${t} LINK_LIBRARIES)
      if(direct)
        list(APPEND libs ${direct})
      endif()
    endif()
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND libs ${iface})
    endif()
    foreach(lib IN LISTS libs)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
      if(TARGET ${lib})
        get_target_property(aliased ${lib} ALIASED_TARGET)
        if(aliased)
          set(lib ${aliased})
        endif()
        list(APPEND todo ${lib})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# A directory and every directory below it.
function(_dcs_all_directories dir out)
  set(dirs ${dir})
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _dcs_all_directories(${sub} more)
    list(APPEND dirs ${more})
  endforeach()
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()

# Every target of a directory and the directories below it.
function(_dcs_all_targets dir out)
  _dcs_all_directories(${dir} dirs)
  set(targets "")
  foreach(d IN LISTS dirs)
    get_property(more DIRECTORY ${d} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(dcs_check_deliverables)
  set(cores "")
  foreach(pair IN LISTS ARGN)
    string(REPLACE "=" ";" parts "${pair}")
    list(GET parts 0 deliverable)
    list(GET parts 1 core)
    if(TARGET ${core})
      list(APPEND cores ${core})
      set(_owner_${core} ${deliverable})
    endif()
  endforeach()
  _dcs_all_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    _dcs_link_closure(${t} closure)
    set(found "")
    foreach(core IN LISTS cores)
      if(core IN_LIST closure)
        list(APPEND found "${_owner_${core}} (${core})")
      endif()
    endforeach()
    list(LENGTH found n)
    if(n GREATER 1)
      list(JOIN found ", " text)
      message(FATAL_ERROR "Target ${t} links the cores of more than one deliverable: ${text}. "
        "A deliverable reaches another only through COM, a process, a socket or a file.")
    endif()
  endforeach()
endfunction()
