// Whether a window system is there to open the viewer on.
#pragma once

#include <string>

// Empty when the viewer binding can be initialised: an X display that
// accepts a connection, a Wayland display, or a Qt platform that needs no
// display (offscreen). Otherwise one line (with its line feed) for standard
// error saying what is missing and what to set. Qt aborts the process when
// it finds no display, so the program asks first.
std::string windowSystemProblem();
