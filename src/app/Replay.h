// --replay FILE: a recorded session instead of a group. With --export-csv
// OUT the program writes the recording's table and ends, without any
// window system.
#pragma once

#include <string>

// Writes the table of the recording at path to outPath; prints what it did
// (and where a damaged recording ends) and returns the exit code.
int exportRecordingTable(const std::string &path, const std::string &outPath);
