# Fails when a source of the portable core includes anything but the standard library and the
# core's own headers: the core must build wherever a C++20 compiler does.
set(std_headers algorithm array atomic cerrno chrono cmath condition_variable cstddef cstdint
    cstdio cstdlib cstring exception functional initializer_list iostream limits map memory mutex
    new optional ostream stop_token string string_view thread utility vector)
file(GLOB_RECURSE sources RELATIVE "${SRC}" "${SRC}/runtime/*" "${SRC}/cipher/*"
     "${SRC}/resolve/*" "${SRC}/ui/*" "${SRC}/app/*")
# The shared markers are standard library only as well (common/markers).
set(core_dirs runtime cipher resolve ui app markers)
set(bad "")
foreach(source ${sources})
  file(STRINGS "${SRC}/${source}" includes REGEX "^[ \t]*#[ \t]*include")
  foreach(line ${includes})
    if(line MATCHES "<([^>]+)>")
      list(FIND std_headers "${CMAKE_MATCH_1}" found)
      if(found EQUAL -1)
        list(APPEND bad "${source}: ${line}")
      endif()
    elseif(line MATCHES "\"([^/\"]+)/[^\"]+\"")
      list(FIND core_dirs "${CMAKE_MATCH_1}" found)
      if(found EQUAL -1)
        list(APPEND bad "${source}: ${line}")
      endif()
    else()
      list(APPEND bad "${source}: ${line}")
    endif()
  endforeach()
endforeach()
if(bad)
  list(JOIN bad "\n" text)
  message(FATAL_ERROR "the core includes more than the standard library:\n${text}")
endif()
list(LENGTH sources count)
message(STATUS "${count} core files include only the standard library and the core")
