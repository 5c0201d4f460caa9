# Run at install time (cmake --install, cpack) with APP_ID, SOURCE_DIR, STAGE_DIR and AUTOSTART set:
# writes the files whose text or place depends on the install prefix chosen then.
#
# The D-Bus service file names the program by its absolute path under that prefix. The autostart
# entry goes where the prefix's layout has the session look for it:
#   /usr          /etc/xdg/autostart (the distribution's layout; the Debian package)
#   $HOME/.local  $XDG_CONFIG_HOME/autostart, else ~/.config/autostart (one person's install)
#   other         <prefix>/etc/xdg/autostart, where a session looks only when XDG_CONFIG_DIRS
#                 names <prefix>/etc/xdg
get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)

set(HALVERN_APP_ID "${APP_ID}")
set(HALVERN_TRAY_EXEC "${prefix}/bin/halvern-tray")
configure_file("${SOURCE_DIR}/dev.halvern.Tray.service.in" "${STAGE_DIR}/${APP_ID}.service" @ONLY)
file(INSTALL DESTINATION "${prefix}/share/dbus-1/services" TYPE FILE
  FILES "${STAGE_DIR}/${APP_ID}.service")

if(NOT AUTOSTART)
  return()
endif()
if(prefix STREQUAL "/usr")
  set(autostart_dir "/etc/xdg/autostart")
elseif(DEFINED ENV{HOME} AND prefix STREQUAL "$ENV{HOME}/.local")
  if(IS_ABSOLUTE "$ENV{XDG_CONFIG_HOME}")
    set(autostart_dir "$ENV{XDG_CONFIG_HOME}/autostart")
  else()
    set(autostart_dir "$ENV{HOME}/.config/autostart")
  endif()
else()
  set(autostart_dir "${prefix}/etc/xdg/autostart")
endif()
configure_file("${SOURCE_DIR}/dev.halvern.Tray-autostart.desktop.in"
  "${STAGE_DIR}/${APP_ID}-autostart.desktop" @ONLY)
file(INSTALL DESTINATION "${autostart_dir}" TYPE FILE
  FILES "${STAGE_DIR}/${APP_ID}-autostart.desktop")
