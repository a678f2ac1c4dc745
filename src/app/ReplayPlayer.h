// --replay FILE without --export-csv: plays a recording in the window, or
// with --no-window --web PORT to browsers, instead of joining a group. The
// scene is the program's own, built for the recording's particles; the
// recording's ticks set the positions, B, E, Ratio and the hidden blocks as
// the group did. Keys in the window: P or SPACE pause or resume, + and -
// double or halve the speed (a quarter to four times), Left and Right seek
// 10 s back or forward, 0 back to the start; in the terminal the same, with
// "," and "." for the seeks. The page's Pause/Resume (with --web-control)
// pauses, its Reset goes back to the start. A damaged or cut file plays up
// to the damage, and the program says where it is.
#pragma once

#include <string>

class QWidget;
class SoEvent;

// Plays path; mainWindow is null with --no-window. Returns the exit code.
int runReplay(const std::string &path, QWidget *mainWindow);

// For the viewer: acts on a key of the replay's; true when it took it.
bool replayHandlesEvent(const SoEvent *event);

// The player's controls, for the window, the terminal and the page.
void replayTogglePause();
void replaySetSpeed(double factor);  // clamped to 0.25 .. 4
double replaySpeed();
void replaySeek(double wallSeconds);
double replayPosition();
