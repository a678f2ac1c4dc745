// A banner across the top of the window for a few seconds: the group's
// events (a computer joined, left or was lost; this computer now alone;
// a click the group would refuse), which the console also prints but a
// class watching a projector does not see. Local to this computer; the
// web page shows the group's lines the same way (docs/web.md).
#pragma once

#include <string>

class SoSeparator;

// How long a banner stays, in seconds.
constexpr double BANNER_SECONDS = 6.0;
// The banner's font size in pixels.
constexpr float BANNER_FONT_SIZE = 30.0f;

// The banner's sub-graph (its own camera, hidden while no banner shows),
// made once; null before. The world scene hangs it before the overlay.
SoSeparator *createBanner();

// Shows text for BANNER_SECONDS, in place of any banner showing; a banner
// asked for before createBanner shows once it exists.
void showBanner(const std::string &text);

// The text showing now ("" when none).
std::string bannerText();
