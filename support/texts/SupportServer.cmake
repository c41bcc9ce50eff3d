# In-process servers of the support libraries and the programs that load them.
#
# A server library uses the platform (COM, OLE Automation, registry, threads, files) through
# the headers only and gets those calls from the program that loads it, as every in-process
# server does (dcs_com_server). Its own code, the foundation and the DAO layer are linked into
# it and hidden (--exclude-libs), so that the library keeps its own module record, error list,
# error texts and DAO state, as a Windows DLL keeps its statics.
find_package(PkgConfig REQUIRED)
pkg_check_modules(DCS_SUPPORT_LIBMDB REQUIRED IMPORTED_TARGET libmdb)
find_package(SQLite3 REQUIRED)

function(dcs_support_server name)
  cmake_parse_arguments(A "" "" "SOURCES;CORE" ${ARGN})
  dcs_com_server(${name} SOURCES ${A_SOURCES})
  set(files)
  foreach(lib IN LISTS A_CORE ITEMS dcs_dbsupport dcs_foundation dcs_dao)
    list(APPEND files "$<TARGET_FILE:${lib}>")
    add_dependencies(${name} ${lib})
  endforeach()
  target_link_libraries(${name} PRIVATE "-Wl,--start-group" ${files} "-Wl,--end-group"
                        SQLite::SQLite3 PkgConfig::DCS_SUPPORT_LIBMDB)
  # Never unmapped once loaded (-z nodelete): the foundation keeps process-lifetime state, and a
  # worker thread that did not end in time must not lose its code.
  target_link_options(${name} PRIVATE "LINKER:--exclude-libs,ALL" "LINKER:-z,nodelete")
  set_target_properties(${name} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# A program that loads the support servers: a COM host (dcs_com_host) that also carries, whole,
# the platform calls the servers make.
function(dcs_support_host target)
  dcs_com_host(${target})
  # One option group: CMake would drop a repeated "--whole-archive" as a duplicate.
  target_link_options(${target} PRIVATE "SHELL:-Wl,--whole-archive $<TARGET_FILE:dcs_dbsupport> \
$<TARGET_FILE:dcs_foundation> $<TARGET_FILE:dcs_dao> -Wl,--no-whole-archive")
  target_link_libraries(${target} PRIVATE dcs_dbsupport)
endfunction()
