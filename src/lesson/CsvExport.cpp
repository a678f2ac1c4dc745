// A recording as a table (CsvExport.h).
#include "CsvExport.h"

#include <cmath>
#include <cstdio>
#include <fstream>

#include <Inventor/SbVec3f.h>

#include "RecordingReader.h"
#include "Readouts.h"

namespace lesson {

const char *const CSV_COLUMNS =
    "time_s,computer,particle,x,y,z,speed_u_per_s,radius_u,kinetic_energy";

namespace {

// Nine significant digits: a float's value comes back from the text.
void number(std::string &line, double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  line += text;
}

}  // namespace

long writeCsv(const vrec::Header &header, const std::vector<vrec::Tick> &ticks,
              std::ostream &out) {
  out << CSV_COLUMNS << "\n";
  struct Last {
    bool seen = false;
    SbVec3f position;
    double time = 0;
  };
  std::vector<Last> last(header.balls);
  long rows = 0;
  std::string line;
  double previousTime = 0;
  for (const vrec::Tick &tick : ticks) {
    // A reset sets the lesson time back: no speed reaches across it.
    if (tick.lessonTime < previousTime)
      for (Last &l : last) l.seen = false;
    previousTime = tick.lessonTime;
    for (const vrec::PositionChange &change : tick.changes) {
      const SbVec3f p(change.position[0], change.position[1], change.position[2]);
      Last &l = last[change.ball];
      line.clear();
      number(line, tick.lessonTime);
      line += ',' + std::to_string(change.ball / header.perComputer + 1) + ',' +
              std::to_string(change.ball) + ',';
      for (int c = 0; c < 3; ++c) {
        number(line, p[c]);
        line += ',';
      }
      // A speed needs the particle's sample before, in flight: not across a
      // landing at the centre, and not in no time.
      const bool landed = p == SbVec3f(0, 0, 0);
      if (l.seen && !landed && tick.lessonTime > l.time) {
        const float speed = float((p - l.position).length() / (tick.lessonTime - l.time));
        number(line, speed);
        line += ',';
        number(line, orbitRadius(p));
        line += ',';
        number(line, kineticEnergy(speed));
      } else {
        line += ',';
        number(line, orbitRadius(p));
        line += ',';
      }
      out << line << '\n';
      ++rows;
      l.seen = true;
      l.position = p;
      l.time = tick.lessonTime;
    }
  }
  return rows;
}

bool exportCsv(const std::string &path, const std::string &outPath, std::string &error,
               std::string &damage, long &rows) {
  vrec::Header header;
  std::vector<vrec::Tick> ticks;
  if (!vrec::readRecording(path, header, ticks, damage, error)) return false;
  std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
  if (!out) {
    error = "cannot write \"" + outPath + "\"";
    return false;
  }
  rows = writeCsv(header, ticks, out);
  out.flush();
  if (!out) {
    error = "writing \"" + outPath + "\" failed";
    return false;
  }
  return true;
}

}  // namespace lesson
