// The classroom look's colours, chosen so that a class at the back of a
// room tells every computer's particles and paths from whatever lies behind
// them.
//
// In the built look the particles are dark (blockColour) and the machine is
// bright: a red disc, orange translucent dees, a brown slab. No single
// colour per computer stands out from all three at once (a colour light
// enough for the red disc sits on the dees' orange), so the classroom look
// changes both sides: the machine turns dark and nearly neutral, keeping a
// hint of each part's hue, and every computer gets a light colour of its
// hue. Each of those colours, as drawn (dots unlit, paths unlit, the
// machine lit by the viewer's headlight and the scene's ambient light),
// has a contrast ratio of at least CLASSROOM_CONTRAST against every part of
// the machine seen from above; tests/app/ClassroomContrastTest.cpp measures
// it on a rendered picture.
//
// The web page takes the same colours from the scene description the
// program sends it (docs/web-view.md), so it shows the same look.
#pragma once

#include <vector>

#include <Inventor/SbColor.h>

class SoNode;

// The least contrast ratio (WCAG 2's, from relative luminance) between a
// computer's colour and what lies behind it in the classroom look.
constexpr float CLASSROOM_CONTRAST = 3.0f;

// How many computers have a colour of their own; later ones share the last.
constexpr int CLASSROOM_COLOURS = 5;

// The classroom colour of the particles of the computer with group index
// block: light blue, light red, yellow, light cyan, then near white (the
// hues of blockColour, in its order).
SbColor classroomParticleColour(int block);

// The classroom form of one of the machine's colours: the hue kept, dark.
SbColor classroomMachineColour(const SbColor &built);

// WCAG 2's relative luminance of a colour given in sRGB (0..1), and the
// contrast ratio of two colours (at least 1, the lighter one's luminance
// over the darker's, each plus 0.05).
float relativeLuminance(const SbColor &srgb);
float contrastRatio(const SbColor &a, const SbColor &b);

// Turns every material under machine to its classroom form (dark diffuse
// colour, dim ambient colour, no highlight, a translucent part more
// transparent), or back to what it was. Turning
// it on twice changes nothing; off puts back the colours remembered when it
// was turned on.
void setMachineClassroomColours(SoNode *machine, bool on);
