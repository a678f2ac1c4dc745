// Run settings: the command line read into process-wide values, and the
// time-scaled values derived from them.
#pragma once

#include <memory>
#include <string>

#include "GroupKey.h"
#include "SbInetAddr.h"

// Particles per computer with --classroom unless -particles says otherwise:
// enough for the paths to draw a full spiral within a minute.
constexpr int CLASSROOM_PARTICLES = 12;

struct RunSettings {
  int listenPort = 1043;  // used as a 16-bit port (low 16 bits)
  int particleCount = 3;
  bool particlesGiven = false;  // -particles was given
  bool showGraphs = false;
  int delay = 0;          // milliseconds
  int simLatency = 0;     // milliseconds
  float speed = 0.2f;     // simulated seconds per real second
  float slowDown = 1.0f;  // time-scale factor, always positive
  SbInetAddr peerAddress;
  bool peerGiven = false;
  // --observe: peerAddress is the group to watch; this computer takes no
  // part in it (no particles of its own) and ignores particleCount.
  bool observe = false;
  // --classroom: the window starts with the classroom look (Classroom.h),
  // with CLASSROOM_PARTICLES unless -particles is given; --fullscreen: the
  // window fills the screen (F11 toggles it).
  bool classroom = false;
  bool fullscreen = false;
  // The first positional argument that was no usable address (for example
  // a host name that does not resolve), reported when joining.
  std::string unusablePeer;
  // The closed group's key file ("" for an open group) and the key read
  // from it; copies share the one key, which is never copied.
  std::string groupKeyFile;
  std::shared_ptr<const vnet::GroupKey> groupKey;
  // --web PORT (0: none): serve the web view there; --web-control: its
  // page may step the parameters; --no-window: run without any window.
  int webPort = 0;
  bool webControl = false;
  bool noWindow = false;
  // --observers-may-write: observers of an open group may step B, E and
  // Ratio (in a closed group they may anyway: they hold its key).
  bool observersMayWrite = false;
  std::string recordFile;     // --record: where this computer records the session
  std::string replayFile;     // --replay: the recording to play
  std::string exportCsvFile;  // --export-csv: with --replay, the table to write
};

// What reading the command line gave: the settings, or a message to print
// and the code to exit with.
struct CommandLine {
  RunSettings settings;
  bool exitNow = false;
  int exitCode = 0;
  std::string message;  // for standard output
  std::string error;    // the refusal's line for standard error, if any
  std::string warning;  // one line for standard error, without its line feed
};

// One option of the command line, as the table of every option lists it.
struct OptionName {
  const char *name;
  bool takesValue;      // the next argument is its value
  const char *aliases;  // words users type for it instead, space-separated
};

// Every option the program knows, in the order --help lists them.
const OptionName *optionsBegin();
const OptionName *optionsEnd();

// The option nearest to an argument that starts with "-" and is none (a
// different case, a dash too many or too few, a glued value, a typo); ""
// when none is near enough to suggest.
std::string nearestOption(const std::string &typed);

// The line (with its line feed) refusing the first argument that starts
// with "-" and is no option, option values skipped; "" when there is none
// before a --help. Needs nothing built: main asks it first.
std::string unknownOptionLine(int argc, const char *const *argv);

// Reads argv[1..argc-1]; an unknown option is refused before any value is
// read. Depends on nothing but its arguments (an address
// with a host name is resolved), VELOTRIX_GROUP_KEY_FILE (the default of
// --group-key-file) and the key file, read once the rest was accepted.
CommandLine parseCommandLine(int argc, const char *const *argv);

// speed x slowDown, delay / slowDown, simLatency / slowDown (truncated).
// Values beyond the range of their type are held at its end.
RunSettings deriveTimeScaled(const RunSettings &settings);

// The text printed by --help.
std::string usageText(const char *programName);

// Process-wide run settings, written once by main before the network starts.
// `speed` lives with the simulation parameters.
extern int listenPort;
extern int particleCount;
extern bool showGraphs;
extern int delay;
extern int simLatency;
extern float slowDown;
extern SbInetAddr peerAddress;
extern bool peerGiven;
extern bool observeGroup;  // --observe: watch the group at peerAddress
extern bool startInClassroom;  // --classroom: the window opens in that look
extern bool startFullScreen;   // --fullscreen
extern std::string unusablePeer;
extern std::shared_ptr<const vnet::GroupKey> groupKey;  // null: open group
extern int webPort;       // --web: the web view's port, 0 for none
extern bool webControl;   // --web-control
extern bool noWindow;     // --no-window
extern bool observersMayWrite;  // --observers-may-write
extern std::string recordPath;     // --record FILE, empty for none
extern std::string replayPath;     // --replay FILE, empty for none
extern std::string exportCsvPath;  // --export-csv OUT, empty for none

// Stores the settings into the process-wide values.
void applyRunSettings(const RunSettings &settings);
