# An in-process server of the support libraries: the platform (COM, registry, threads, error
# info) comes from the program that loads it; the library keeps its own foundation state
# (module record, error list, error texts), DAO layer and code, hidden from other modules.
function(dcs_support_server name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;HIDE" ${ARGN})
  dcs_com_server(${name} SOURCES ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set(hidden libdcs_foundation.a libdcs_dao.a libdcs_dbsupport.a)
  foreach(lib IN LISTS A_HIDE)
    list(APPEND hidden lib${lib}.a)
  endforeach()
  list(JOIN hidden ":" hidden_text)
  target_link_options(${name} PRIVATE "LINKER:--exclude-libs,${hidden_text}")
  set_target_properties(${name} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()
