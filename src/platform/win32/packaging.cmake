# The Windows ZIP: tolvane.exe, tolvane-cipher.exe, a commented sample tolvane.ini and the
# README, in one folder. Included by packaging/CMakeLists.txt for a Windows build, before it
# includes CPack.
install(FILES "${CMAKE_CURRENT_LIST_DIR}/tolvane.ini" DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION ${CMAKE_INSTALL_BINDIR})
if(EXISTS "${PROJECT_SOURCE_DIR}/docs/windows.md")
  install(FILES "${PROJECT_SOURCE_DIR}/docs/windows.md" DESTINATION ${CMAKE_INSTALL_BINDIR}
          RENAME README-windows.md)
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VENDOR "Tolvane")
set(CPACK_PACKAGE_FILE_NAME "tolvane-${PROJECT_VERSION}-win64")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
