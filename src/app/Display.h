// Whether a window system is there to open the viewer on.
#pragma once

// True when the viewer binding can be initialised: an X display that
// accepts a connection, a Wayland display, or a Qt platform that needs no
// display (offscreen). Qt aborts the process when it finds none, so the
// program asks first.
bool windowSystemAvailable();
