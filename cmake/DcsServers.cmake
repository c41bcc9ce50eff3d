# Deliverables: programs and in-process COM servers, and the programs that load the servers.
#
#   dcs_program(NAME SOURCES ... [DEPS ...] [COM_HOST | SUPPORT_HOST])
#       A program of the system. It lands in the deliverables folder (DCS_OUTPUT_DIR). COM_HOST
#       or SUPPORT_HOST make it a host of in-process servers (see below).
#   dcs_com_server(NAME SOURCES ...)
#       An in-process server library that uses the platform through the headers only: every
#       platform call comes from the program that loads it (a COM host).
#   dcs_support_server(NAME SOURCES ... [CORE ...] [DATABASE])
#       A support server library (ZXls, ZVisuMdb, ZPresetsMdb ...): a dcs_com_server that
#       carries, hidden, its own code (the CORE archives), the support kit and the foundation,
#       so that it keeps its own module record, error list, error texts and tables, as a
#       Windows DLL keeps its statics. DATABASE adds the DAO layer and the database servers'
#       shared code (worker thread, dispatch helpers). It exports nothing but its entry points
#       (DllGetClassObject, DllCanUnloadNow, DllRegisterServer, DllUnregisterServer) and lands
#       in DCS_OUTPUT_DIR. Its exports are checked by a test (support-exports).
#   dcs_com_host(TARGET)
#       A program that loads in-process servers: it carries COM whole and exports its symbols,
#       so that a process has one COM, registry and thread table.
#   dcs_support_host(TARGET)
#       A COM host that also carries, whole, every platform call the support servers make.
#
# Every support server is recorded in the global property DCS_SUPPORT_SERVERS.
find_package(PkgConfig REQUIRED)
pkg_check_modules(DCS_SUPPORT_LIBMDB REQUIRED IMPORTED_TARGET libmdb)
find_package(SQLite3 REQUIRED)

# The folder of the deliverables: programs and server libraries side by side, as they are
# installed.
set(DCS_OUTPUT_DIR ${PROJECT_BINARY_DIR}/bin)

# The archives a support server carries hidden and a support host carries whole.
set(DCS_SUPPORT_KIT dcs_support_common dcs_foundation)
set(DCS_SUPPORT_DATABASE_KIT dcs_dbsupport dcs_dao)

set_property(GLOBAL PROPERTY DCS_SUPPORT_SERVERS "")

# What a support server exports: its entry points, nothing else (not even the instances of
# standard-library templates that an unoptimised build leaves out of line, which the standard
# headers mark for export).
set(DCS_SUPPORT_EXPORTS_MAP ${PROJECT_BINARY_DIR}/dcs-support-server.map)
file(WRITE ${DCS_SUPPORT_EXPORTS_MAP} "{
  global: DllGetClassObject; DllCanUnloadNow; DllRegisterServer; DllUnregisterServer;
  local: *;
};
")

function(dcs_com_host target)
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  # (The other platform libraries are exported as far as the program links them: whole, they
  # would clash over GetLocaleInfoA.) The sockets come whole too: a host starts them
  # (WSAStartup) and the servers it loads use its socket calls (the network proxy).
  target_link_options(${target} PRIVATE
    "LINKER:--whole-archive" "$<TARGET_FILE:dcs_com>" "$<TARGET_FILE:dcs_net>" "LINKER:--no-whole-archive")
  target_link_libraries(${target} PRIVATE dcs_com dcs_net)
endfunction()

function(dcs_com_server name)
  cmake_parse_arguments(A "" "" "SOURCES" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${DCS_WARNINGS})
endfunction()

function(dcs_support_server name)
  cmake_parse_arguments(A "DATABASE" "" "SOURCES;CORE" ${ARGN})
  dcs_com_server(${name} SOURCES ${A_SOURCES})
  set(libs ${A_CORE} ${DCS_SUPPORT_KIT})
  if(A_DATABASE)
    list(APPEND libs ${DCS_SUPPORT_DATABASE_KIT})
  endif()
  # The archives by file, so that none of the platform libraries they link comes along.
  set(files)
  foreach(lib IN LISTS libs)
    list(APPEND files "$<TARGET_FILE:${lib}>")
    add_dependencies(${name} ${lib})
  endforeach()
  target_link_libraries(${name} PRIVATE "-Wl,--start-group" ${files} "-Wl,--end-group")
  if(A_DATABASE)
    target_link_libraries(${name} PRIVATE SQLite::SQLite3 PkgConfig::DCS_SUPPORT_LIBMDB)
  endif()
  # Never unmapped once loaded (-z nodelete): the foundation keeps process-lifetime state, and a
  # worker thread that did not end in time must not lose its code.
  target_link_options(${name} PRIVATE "LINKER:--exclude-libs,ALL" "LINKER:-z,nodelete"
                      "LINKER:--version-script=${DCS_SUPPORT_EXPORTS_MAP}")
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${DCS_SUPPORT_EXPORTS_MAP})
  set_target_properties(${name} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
                        LIBRARY_OUTPUT_DIRECTORY ${DCS_OUTPUT_DIR})
  set_property(GLOBAL APPEND PROPERTY DCS_SUPPORT_SERVERS ${name})
endfunction()

function(dcs_support_host target)
  dcs_com_host(${target})
  # One option group: CMake would drop a repeated "--whole-archive" as a duplicate. The storage
  # library is the spreadsheet server's; the support kit holds the table of the other platform
  # calls the servers' own code makes (HostCalls.cpp).
  set(files)
  foreach(lib IN LISTS DCS_SUPPORT_KIT DCS_SUPPORT_DATABASE_KIT ITEMS dcs_storage)
    string(APPEND files " $<TARGET_FILE:${lib}>")
  endforeach()
  target_link_options(${target} PRIVATE "SHELL:-Wl,--whole-archive${files} -Wl,--no-whole-archive")
  target_link_libraries(${target} PRIVATE ${DCS_SUPPORT_KIT} ${DCS_SUPPORT_DATABASE_KIT} dcs_storage)
endfunction()

function(dcs_program name)
  cmake_parse_arguments(A "COM_HOST;SUPPORT_HOST" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${DCS_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${DCS_OUTPUT_DIR})
  if(A_SUPPORT_HOST)
    dcs_support_host(${name})
  elseif(A_COM_HOST)
    dcs_com_host(${name})
  endif()
endfunction()

# The test of the support servers' exports, added when every directory is configured (the
# servers live in several).
# Every shared library of the support directories counts, however it is built.
function(_dcs_shared_libraries_below dir out)
  set(found)
  _dcs_all_targets(${dir} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
      list(APPEND found ${t})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(_dcs_support_exports_test)
  get_property(servers GLOBAL PROPERTY DCS_SUPPORT_SERVERS)
  get_property(dirs DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  foreach(dir IN LISTS dirs)
    if(dir MATCHES "^${PROJECT_SOURCE_DIR}/support/")
      _dcs_shared_libraries_below(${dir} more)
      list(APPEND servers ${more})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES servers)
  # The servers as they ship: the release build checks them (a sanitizer's runtime adds exports).
  if(NOT servers OR NOT TARGET dcs-regsvr OR DCS_SANITIZE)
    return()
  endif()
  set(files)
  foreach(server IN LISTS servers)
    list(APPEND files "$<TARGET_FILE:${server}>")
  endforeach()
  add_test(NAME support-exports
           COMMAND ${PROJECT_SOURCE_DIR}/support/common/tests/check_exports.sh $<TARGET_FILE:dcs-regsvr> ${files})
  set_tests_properties(support-exports PROPERTIES LABELS unit TIMEOUT 120)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _dcs_support_exports_test)

# The platform calls the interface modules (ZDde, ZTcp) make beyond the support servers' (DDE,
# message boxes, timers), listed in modules/framework/ModuleHostCalls*.cpp, carried whole by a
# support host that loads the modules.
function(dcs_module_calls target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/modules/framework/ModuleHostCalls.cpp
                                   ${PROJECT_SOURCE_DIR}/modules/framework/ModuleHostCallsUi.cpp)
  target_link_libraries(${target} PRIVATE dcs_dde dcs_ui dcs_com dcs_win dcs_oleaut)
endfunction()

# A program that loads the interface modules: a support host with the modules' calls.
function(dcs_module_host target)
  dcs_support_host(${target})
  dcs_module_calls(${target})
endfunction()

# `deliverables`: every program and server library of the deliverables folder, and nothing else
# (no test, benchmark or fuzz target): what ./run builds before it plays the example line.
function(_dcs_deliverables_target)
  _dcs_all_targets(${PROJECT_SOURCE_DIR} targets)
  set(found)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      get_target_property(dir ${t} RUNTIME_OUTPUT_DIRECTORY)
    elseif(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
      get_target_property(dir ${t} LIBRARY_OUTPUT_DIRECTORY)
    else()
      continue()
    endif()
    if(dir STREQUAL DCS_OUTPUT_DIR)
      list(APPEND found ${t})
    endif()
  endforeach()
  add_custom_target(deliverables DEPENDS ${found})
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _dcs_deliverables_target)
