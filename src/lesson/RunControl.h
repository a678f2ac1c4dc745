// Pause, resume and reset for the whole group. The run state is one string
// that the group carries like the B, E and Ratio labels: "Run=running 0",
// "Run=paused 3" (the number counts the resets). A press of P or R on any
// computer only schedules a new text; nothing changes before the group has
// ordered it, and then every computer (observers too) acts at the same
// point of the order, inside SoDistributionGroup::process(), from an
// immediate sensor on the string:
// - paused: this computer launches, steps and publishes none of its
//   particles. Every particle keeps the position it had at the pause's
//   point of the order: positions that were already on their way when the
//   pause was ordered are ordered after it, and every computer puts the
//   particle back (holdPausedPositions), so none of them shows.
// - reset: every particle of the group goes back to the origin, idle, at
//   the reset's point of the order; each computer's own particles start
//   their launches again from there (at once while running).
#pragma once

#include <cstdint>
#include <string>

class SoDistributionGroup;
class SoSeparator;
class SoText2;

// The container the group addresses the run state by; registered with the
// group after the overlay. Written by attachRunControl. Not drawn.
extern SoSeparator *runControlRoot;
// The run state's shared text, the only child of runControlRoot. Written by
// attachRunControl.
extern SoText2 *runLabel;

struct RunState {
  bool paused = false;
  uint32_t resets = 0;
};

// The text the label carries for state, and back. A text of any other form
// (from a computer that is not ours) is refused: the state stays as it was.
std::string runStateText(const RunState &state);
bool parseRunStateText(const char *text, RunState &state);

// Builds the container with the label at "Run=running 0", registers it with
// the group after the containers already there and gives it the rights of
// the parameter labels: written by the group's computers, and by observers
// where observersWrite. Call on every computer in the same order.
void attachRunControl(SoDistributionGroup *group, bool observersWrite);
// Takes the sensor away and forgets the container (the group keeps its own
// reference until it is emptied).
void detachRunControl();

// The state as applied at this computer's point of the order.
bool groupPaused();
uint32_t groupResets();
// Simulated seconds the lesson has run (stepped by the tick; not while
// paused), set back to 0 by a reset. For the graphs and the recording.
double lessonTime();
void advanceLessonTime(double simulatedSeconds);
// A replay shows the lesson time and run state of the recording it plays.
void showRecordedRun(double simulatedSeconds, bool paused);

// What a press asks for, scheduled for the whole group; false (and one line,
// the first time) where this computer may not write the run state.
bool requestPause(bool paused);
bool requestPauseToggle();
bool requestReset();
// A key pressed on this computer (window or console): 'p'/'P' toggles the
// pause, 'r'/'R' resets. True when the key was one of them.
bool handleRunKey(int key);

// For the tick, after process(): while paused, puts back every particle that
// a position ordered after the pause moved; after a reset, publishes this
// computer's idle particles at the origin once, so that a position ordered
// after the reset but sent before it cannot leave one elsewhere.
void afterProcess();
