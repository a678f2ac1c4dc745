// B, E and Ratio as the group shares them. Each parameter's shared form is
// the text of its label in the overlay ("B=5.5"): a step changes the
// parameter here, shows it at once and has the group write the same text
// into that label on every computer, where the tick reads it back. The
// window's overlay (a click on a control text) and the web view (a
// browser's button) step them through this one unit, alike.
#pragma once

#include <string>
#include <vector>

// What each label shows before its number.
inline constexpr char ratioPrefix[] = "Ratio=";
inline constexpr char magneticFieldPrefix[] = "B=";
inline constexpr char electricFieldPrefix[] = "E=";

// Steps the shared parameter that a control text names ("B++", "B--",
// "E++", "E--", "Ratio++", "Ratio--") and shares the new value with the
// group. False, and nothing done, for any other text (and null).
bool stepSharedParameter(const char *control);

// False where the group would refuse this computer's steps (an observer of
// an open group that does not let observers write): the controls then say
// so once and step nothing. Default true. Written by the world scene.
extern bool sharedParametersWritable;
// Called at every step refused so, for the window to show it; none by
// default. Written once by the program.
extern void (*sharedParameterStepRefused)();

// Every text the three parameter labels can show: the values that the
// step texts reach from the start values, each read back from its label.
std::vector<std::string> reachableParameterTexts();
