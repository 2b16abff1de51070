# Helpers shared by every folder's CMakeLists.
#
# Each source unit is compiled with XETO_UNIT set to its base name without
# directory or extension ("file_get_key_value"). The error record and the
# syslog prefix use it, so every log line names the unit that wrote it.

function(xeto_set_unit_names)
  foreach(src IN LISTS ARGN)
    get_filename_component(unit "${src}" NAME_WE)
    set_property(SOURCE "${src}" APPEND PROPERTY COMPILE_DEFINITIONS "XETO_UNIT=\"${unit}\"")
  endforeach()
endfunction()

# xeto_library(NAME DIR <dir> [DEPS <targets...>])
# One static library per folder, built from every .cpp in <dir> and below.
# DEPS are the only libraries it may use: the layering rule lives here.
function(xeto_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    xeto_set_unit_names(${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()
