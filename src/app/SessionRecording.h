// --record: this computer's session into a file, tick by tick (at most 30
// ticks a second), as it has applied the group's order (the format is
// src/record/RecordingFormat.h).
// The tick hands each tick over after the group's process(); a failed
// write ends the recording with one line on standard error and nothing
// else: the group and this computer's part in it go on.
#pragma once

#include <string>

// Why path cannot be recorded to (made or written), or empty; leaves an
// empty file behind where it made one.
std::string recordFileProblem(const std::string &path);
// Opens path and writes the header for the scene built now; prints a line
// and returns false when the file cannot be made.
bool startRecording(const std::string &path);
// One tick: what changed since the last, read from the scene.
void recordTick();
// Writes what is left, prints what was recorded and closes the file.
void stopRecording();
bool recording();
