#pragma once

namespace halvern::shell {

/// The product name, also the window title and the tray tooltip before the first status.
inline constexpr char PRODUCT_NAME[] = "Halvern";
/// Organization domain; reversed it prefixes the app identifier dev.halvern.tray.
inline constexpr char ORGANIZATION_DOMAIN[] = "halvern.dev";
/// Base name of the installed .desktop entry, so desktops match windows to it.
inline constexpr char DESKTOP_FILE_NAME[] = "halvern-tray";

}  // namespace halvern::shell
