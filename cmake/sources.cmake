# tessaron_add_sources(<target> <dir> [RECURSE] [EXCEPT <file>...]): adds
# the *.cpp files of <dir> (and of its subfolders with RECURSE) but the
# named ones to <target>, so that a new module needs no edit in CMake. A file named <name>_linux.cpp is the Linux
# side of a facility and joins only under the Linux check; a port adds its
# own suffix and check here.
function(tessaron_add_sources target dir)
  cmake_parse_arguments(arg "RECURSE" "" "EXCEPT" ${ARGN})
  set(glob GLOB)
  if(arg_RECURSE)
    set(glob GLOB_RECURSE)
  endif()
  file(${glob} portable CONFIGURE_DEPENDS ${dir}/*.cpp)
  file(${glob} linux CONFIGURE_DEPENDS ${dir}/*_linux.cpp)
  file(${glob} windows CONFIGURE_DEPENDS ${dir}/*_win.cpp)
  foreach(other IN LISTS linux windows)
    list(REMOVE_ITEM portable ${other})
  endforeach()
  foreach(other IN LISTS arg_EXCEPT)
    list(REMOVE_ITEM portable ${dir}/${other})
  endforeach()
  target_sources(${target} PRIVATE ${portable})
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    target_sources(${target} PRIVATE ${linux})
  endif()
endfunction()
