// Display check for X11 and Qt's display-less platforms.
#include "Display.h"

#include <cstdlib>
#include <cstring>

#include <X11/Xlib.h>

// Decides from three environment variables, cheapest test first, and opens an X connection only
// when neither early return applies. The platform name is compared by prefix, so a value with
// options after the name still matches.
std::string windowSystemProblem() {
  const char *platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && (std::strncmp(platform, "offscreen", 9) == 0 ||
                   std::strncmp(platform, "minimal", 7) == 0)) {
    return std::string();
  }
  const char *wayland = std::getenv("WAYLAND_DISPLAY");
  // WAYLAND_DISPLAY alone is not enough: unless QT_QPA_PLATFORM also starts with "wayland", the X
  // display is checked.
  if (wayland && *wayland && platform &&
      std::strncmp(platform, "wayland", 7) == 0) {
    return std::string();
  }
  const char *display = std::getenv("DISPLAY");
  if (!display || !*display)
    return "Cannot open the window system: DISPLAY is not set. Start Velotrix "
           "in a desktop session, or set DISPLAY to the X display to show "
           "the window on (for example DISPLAY=:0).\n";
  // A null name makes Xlib read DISPLAY itself, the variable just tested.
  Display *connection = XOpenDisplay(nullptr);
  if (!connection)
    return std::string("Cannot open the window system: the X display \"") +
           display +
           "\" (DISPLAY) does not accept a connection. Check that it runs and "
           "that this user may use it (XAUTHORITY), or set DISPLAY to one "
           "that does.\n";
  XCloseDisplay(connection);
  return std::string();
}
