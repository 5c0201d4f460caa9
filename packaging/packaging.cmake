# Bundle metadata, the carried daemon and install/CPack rules for halvern-tray. Included from
# the top level after the programs exist; the app's names (HALVERN_IDENTIFIER and the others)
# are set there.

set(HALVERN_PACKAGE_MAINTAINER "Halvern <packaging@halvern.dev>" CACHE STRING
    "Maintainer named in the Linux packages: a name and an address")
option(HALVERN_AUTOSTART "Linux: install the entry that starts the tray at login" ON)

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
    MACOSX_BUNDLE_BUNDLE_NAME ${HALVERN_PRODUCT_NAME}
    MACOSX_BUNDLE_GUI_IDENTIFIER ${HALVERN_IDENTIFIER}
    MACOSX_BUNDLE_BUNDLE_VERSION ${HALVERN_APP_VERSION}
    MACOSX_BUNDLE_SHORT_VERSION_STRING ${HALVERN_APP_VERSION}
    MACOSX_BUNDLE_ICON_FILE icon.icns)
  install(TARGETS halvern-tray BUNDLE DESTINATION .)
  # The window program and the carried daemon are built into the bundle's Contents/MacOS, beside
  # the tray, which looks for them there. The bundle is installed as one directory, which brings
  # them along; naming them as well says so, and gives the window program an install step of its
  # own (strip, install-time run paths).
  get_target_property(tray_name halvern-tray OUTPUT_NAME)
  set(bundle_programs ${tray_name}.app/Contents/MacOS)
  install(TARGETS halvern-tray-window RUNTIME DESTINATION ${bundle_programs})
  install(PROGRAMS $<TARGET_FILE_DIR:halvern-tray>/halvern DESTINATION ${bundle_programs} OPTIONAL)
else()
  # The program and the carried daemon share a private directory, where the app looks for the
  # daemon; bin/ only gets a link, so the daemon never lands on PATH.
  set(app_dir lib/halvern-tray)
  install(TARGETS halvern-tray halvern-tray-window RUNTIME DESTINATION ${app_dir})
  install(PROGRAMS $<TARGET_FILE_DIR:halvern-tray>/halvern DESTINATION ${app_dir} OPTIONAL)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
  file(CREATE_LINK ../${app_dir}/halvern-tray ${CMAKE_BINARY_DIR}/packaging/halvern-tray SYMBOLIC)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/halvern-tray DESTINATION bin)
  # Launchers start the app over the session bus (DBusActivatable), so a second start reaches
  # the running app. The bus's service file and the login entry, which starts the app the same
  # way, are written at install time: the program's path and the entry's place depend on the
  # prefix chosen then (install_activation.cmake).
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/${HALVERN_APP_ID}.desktop DESTINATION share/applications)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/${HALVERN_APP_ID}.metainfo.xml DESTINATION share/metainfo)
  install(CODE "
    set(APP_ID [[${HALVERN_APP_ID}]])
    set(SOURCE_DIR [[${CMAKE_CURRENT_LIST_DIR}]])
    set(STAGE_DIR [[${CMAKE_BINARY_DIR}/packaging]])
    set(AUTOSTART ${HALVERN_AUTOSTART})
    include([[${CMAKE_CURRENT_LIST_DIR}/install_activation.cmake]])")
  foreach(pair "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
    list(GET pair 0 file)
    list(GET pair 1 size)
    install(FILES ${PROJECT_SOURCE_DIR}/icons/${file}
      DESTINATION share/icons/hicolor/${size}/apps RENAME halvern-tray.png)
  endforeach()
  # The tray icon that panels look up by name and recolour.
  install(FILES ${PROJECT_SOURCE_DIR}/icons/halvern-tray-symbolic.svg
    DESTINATION share/icons/hicolor/scalable/apps)

  # Debian's documentation: the manual page and the changelog compressed as Debian expects
  # (gzip -9n: no name or time stamp, so the bytes only change with the text).
  set(doc_dir ${CMAKE_BINARY_DIR}/packaging)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/halvern-tray.1.in ${doc_dir}/halvern-tray.1 @ONLY)
  foreach(pair "${doc_dir}/halvern-tray.1;halvern-tray.1.gz"
               "${CMAKE_CURRENT_LIST_DIR}/changelog;changelog.gz")
    list(GET pair 0 source)
    list(GET pair 1 packed)
    execute_process(COMMAND gzip -9nc ${source} OUTPUT_FILE ${doc_dir}/${packed}
      COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_LIST_DIR}/halvern-tray.1.in ${CMAKE_CURRENT_LIST_DIR}/changelog)
  install(FILES ${doc_dir}/halvern-tray.1.gz DESTINATION share/man/man1)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${doc_dir}/changelog.gz
    DESTINATION share/doc/halvern-tray)
endif()

set(CPACK_PACKAGE_NAME "halvern-tray")
set(CPACK_PACKAGE_VERSION ${HALVERN_APP_VERSION})
# A short synopsis, then the package description and what the app does, wrapped within Debian's
# 80 columns.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tray menu and machine page for the Halvern daemon")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Halvern tray app: link state and this machine's harnesses, wrapping the"
  "daemon's account view."
  ""
  "The tray menu shows whether the Halvern daemon runs, this machine's"
  "enrolment, link and relay, the app's and the daemon's versions, one line"
  "per harness and one on harness connections. Its window, the machine page,"
  "installs the daemon, enrols the machine, connects and launches harnesses,"
  "and upgrades the daemon.")
set(CPACK_PACKAGE_VENDOR "Halvern")
set(CPACK_PACKAGE_CONTACT ${HALVERN_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_FILE_NAME "halvern-tray-${HALVERN_APP_VERSION}-${CMAKE_SYSTEM_NAME}")

# A .deb installs only on the Debian release it was built on, so its version says which:
# 0.2.0+deb12, 0.2.0+deb13, 0.2.0+deb14~forky on the testing release. debian-release holds the
# rule, which check-package and check-install read as well.
function(halvern_debian_release out)
  execute_process(COMMAND sh ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/debian-release suffix
    OUTPUT_VARIABLE release OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(${out} "${release}" PARENT_SCOPE)
endfunction()

# The tray uses Qt's private API (src/tray), whose ABI may change with any Qt release, even in a
# stable Debian release's update. Debian's Qt core library provides a virtual package for this,
# qt6-base-private-abi (= VERSION) from Debian 13 on and qt6-base-abi (= VERSION) on Debian 12:
# the package depends on the one its build saw.
function(halvern_qt_private_abi out)
  set(dependency "")
  get_filename_component(libs "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_LIBS}" ABSOLUTE)
  foreach(library Core Gui)
    execute_process(COMMAND dpkg-query -S "${libs}/libQt6${library}.so.6"
      OUTPUT_VARIABLE owner ERROR_QUIET RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT owner MATCHES "^([^:, ]+)")
      continue()
    endif()
    execute_process(COMMAND dpkg-query -W "-f=\${Provides}" ${CMAKE_MATCH_1}
      OUTPUT_VARIABLE provides ERROR_QUIET)
    if(provides MATCHES "(qt6-base(-private)?-abi \\(= [^)]+\\))")
      set(dependency "${CMAKE_MATCH_1}")
      break()
    endif()
  endforeach()
  set(${out} "${dependency}" PARENT_SCOPE)
endfunction()

# Qt loads its SVG image and icon plugins at run time, so no library dependency names the
# packages that hold them; they draw the symbolic tray icon. Debian 12 ships both in libqt6svg6,
# Debian 13 the image plugin in qt6-svg-plugins (only recommended there): the dependencies are
# the packages that own the plugins this build found.
function(halvern_svg_plugin_packages out)
  set(packages libqt6svg6)
  get_filename_component(plugins "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_PLUGINS}" ABSOLUTE)
  foreach(plugin imageformats/libqsvg.so iconengines/libqsvgicon.so)
    execute_process(COMMAND dpkg-query -S "${plugins}/${plugin}"
      OUTPUT_VARIABLE owner ERROR_QUIET RESULT_VARIABLE status)
    if(status EQUAL 0 AND owner MATCHES "^([^:, ]+)")
      list(APPEND packages ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES packages)
  list(JOIN packages ", " packages)
  set(${out} "${packages}" PARENT_SCOPE)
endfunction()
# Only our own program is stripped; the carried daemon ships exactly as it was built.
set(CPACK_STRIP_FILES lib/halvern-tray/halvern-tray lib/halvern-tray/halvern-tray-window)
if(APPLE)
  set(CPACK_GENERATOR "DragNDrop;TGZ")
else()
  set(CPACK_GENERATOR "DEB;TGZ")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
  set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${HALVERN_PACKAGE_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  halvern_debian_release(debian_release)
  if(debian_release)
    set(CPACK_DEBIAN_PACKAGE_VERSION "${HALVERN_APP_VERSION}+${debian_release}")
  endif()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  halvern_svg_plugin_packages(CPACK_DEBIAN_PACKAGE_DEPENDS)
  halvern_qt_private_abi(private_abi)
  if(private_abi)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ${private_abi}")
  endif()
  if(HALVERN_AUTOSTART)
    # The login entry runs dbus-send, which Debian 12 ships in dbus-bin.
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", dbus-bin")
    # A file under /etc is the administrator's to change: dpkg keeps their edits on upgrade.
    file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles
      "/etc/xdg/autostart/${HALVERN_APP_ID}-autostart.desktop\n")
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  endif()
endif()
include(CPack)
