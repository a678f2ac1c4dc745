// Display check for X11 and Qt's display-less platforms.
#include "Display.h"

#include <cstdlib>
#include <cstring>

#include <X11/Xlib.h>

bool windowSystemAvailable() {
  const char *platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && (std::strncmp(platform, "offscreen", 9) == 0 ||
                   std::strncmp(platform, "minimal", 7) == 0)) {
    return true;
  }
  const char *wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland && platform &&
      std::strncmp(platform, "wayland", 7) == 0) {
    return true;
  }
  const char *display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  Display *connection = XOpenDisplay(nullptr);
  if (!connection) return false;
  XCloseDisplay(connection);
  return true;
}
