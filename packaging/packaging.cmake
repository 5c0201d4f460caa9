# Bundle metadata, the carried daemon and install/CPack rules for halvern-tray. Included from
# src/main/CMakeLists.txt after the target exists.

set(HALVERN_IDENTIFIER "dev.halvern.tray")
set(HALVERN_PACKAGE_DESCRIPTION
  "Halvern tray app: link state and this machine's harnesses, wrapping the daemon's account view")

# The daemon is carried beside the executable (Contents/MacOS in the bundle) exactly when
# binaries/halvern exists at build time; removing it removes the stale copy on the next build.
add_custom_target(halvern_carried_daemon ALL
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${HALVERN_CARRIED_DAEMON}
          -DTARGET_DIR=$<TARGET_FILE_DIR:halvern-tray>
          -P ${CMAKE_CURRENT_LIST_DIR}/carry_daemon.cmake
  COMMENT "Carrying the daemon binary when binaries/halvern exists"
  VERBATIM)
add_dependencies(halvern_carried_daemon halvern-tray)

if(APPLE)
  set(icns ${PROJECT_SOURCE_DIR}/icons/icon.icns)
  target_sources(halvern-tray PRIVATE ${icns})
  set_source_files_properties(${icns} PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
  set_target_properties(halvern-tray PROPERTIES
    MACOSX_BUNDLE_INFO_PLIST ${CMAKE_CURRENT_LIST_DIR}/Info.plist.in
    MACOSX_BUNDLE_BUNDLE_NAME "Halvern"
    MACOSX_BUNDLE_GUI_IDENTIFIER ${HALVERN_IDENTIFIER}
    MACOSX_BUNDLE_BUNDLE_VERSION ${HALVERN_APP_VERSION}
    MACOSX_BUNDLE_SHORT_VERSION_STRING ${HALVERN_APP_VERSION}
    MACOSX_BUNDLE_ICON_FILE icon.icns)
  install(TARGETS halvern-tray BUNDLE DESTINATION .)
else()
  # The program and the carried daemon share a private directory, where the app looks for the
  # daemon; bin/ only gets a link, so the daemon never lands on PATH.
  set(app_dir lib/halvern-tray)
  install(TARGETS halvern-tray RUNTIME DESTINATION ${app_dir})
  install(PROGRAMS $<TARGET_FILE_DIR:halvern-tray>/halvern DESTINATION ${app_dir} OPTIONAL)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
  file(CREATE_LINK ../${app_dir}/halvern-tray ${CMAKE_BINARY_DIR}/packaging/halvern-tray SYMBOLIC)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/halvern-tray DESTINATION bin)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/halvern-tray.desktop DESTINATION share/applications)
  foreach(pair "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
    list(GET pair 0 file)
    list(GET pair 1 size)
    install(FILES ${PROJECT_SOURCE_DIR}/icons/${file}
      DESTINATION share/icons/hicolor/${size}/apps RENAME halvern-tray.png)
  endforeach()
endif()

set(CPACK_PACKAGE_NAME "halvern-tray")
set(CPACK_PACKAGE_VERSION ${HALVERN_APP_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${HALVERN_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGE_DESCRIPTION ${HALVERN_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGE_VENDOR "Halvern")
set(CPACK_PACKAGE_CONTACT "Halvern")
set(CPACK_PACKAGE_FILE_NAME "halvern-tray-${HALVERN_APP_VERSION}-${CMAKE_SYSTEM_NAME}")
# Only our own program is stripped; the carried daemon ships exactly as it was built.
set(CPACK_STRIP_FILES lib/halvern-tray/halvern-tray)
if(APPLE)
  set(CPACK_GENERATOR "DragNDrop;TGZ")
else()
  set(CPACK_GENERATOR "DEB;TGZ")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
  set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
