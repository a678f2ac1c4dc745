// --replay FILE --export-csv OUT: a recording's numbers as a table for a
// spreadsheet, one row per particle and sample (a tick in which the
// particle's position changed): the lesson time, the computer, the
// particle, its position, speed, orbit radius and kinetic energy, in the
// units of docs/lesson-data.md.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "RecordingFormat.h"

namespace lesson {

// The table's first line.
extern const char *const CSV_COLUMNS;

// Writes the rows of ticks (one recording's, in order) to out. Returns the
// number of rows.
long writeCsv(const vrec::Header &header, const std::vector<vrec::Tick> &ticks,
              std::ostream &out);

// Reads the recording at path and writes the table to outPath. Prints one
// line for a damaged recording (the table then ends at the damage) and
// returns false, with the reason in error, when nothing could be done.
bool exportCsv(const std::string &path, const std::string &outPath, std::string &error,
               std::string &damage, long &rows);

}  // namespace lesson
