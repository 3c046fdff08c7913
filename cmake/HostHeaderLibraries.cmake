# The header-only libraries of the build machine (Debian's Boost, nlohmann-json and CLI11) for
# a cross build, which finds no packages outside its target's root. Only their own folders are
# put on the include path, never /usr/include as a whole, whose C library headers are not the
# target's.
set(tolvane_host_headers "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${tolvane_host_headers}")
foreach(library boost nlohmann CLI)
  if(NOT EXISTS "/usr/include/${library}")
    message(FATAL_ERROR "/usr/include/${library} is missing: run ./scripts/install-deps.sh win32")
  endif()
  file(CREATE_LINK "/usr/include/${library}" "${tolvane_host_headers}/${library}" SYMBOLIC)
endforeach()

add_library(tolvane_host_boost INTERFACE IMPORTED GLOBAL)
target_include_directories(tolvane_host_boost SYSTEM INTERFACE "${tolvane_host_headers}")
# Boost 1.74's Asio uses std::exchange without including <utility>, which GCC 12's headers no
# longer bring in on their own.
target_compile_options(tolvane_host_boost INTERFACE "SHELL:-include utility")
target_compile_definitions(tolvane_host_boost INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN
                                                        NOMINMAX)
target_link_libraries(tolvane_host_boost INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS tolvane_host_boost)

add_library(tolvane_host_json INTERFACE IMPORTED GLOBAL)
target_include_directories(tolvane_host_json SYSTEM INTERFACE "${tolvane_host_headers}")
add_library(nlohmann_json::nlohmann_json ALIAS tolvane_host_json)

add_library(tolvane_host_cli11 INTERFACE IMPORTED GLOBAL)
target_include_directories(tolvane_host_cli11 SYSTEM INTERFACE "${tolvane_host_headers}")
add_library(CLI11::CLI11 ALIAS tolvane_host_cli11)
