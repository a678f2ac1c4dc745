// Command-line reading. Options are matched exactly; each option that takes
// a value takes the next argument. Errors end the program with the codes
// users and scripts know: 99 for -l and -particles, -1 for the double-dash
// options and a surplus positional argument.
#include "Settings.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Parameters.h"

int listenPort = 1043;
int particleCount = 3;
bool showGraphs = false;
int delay = 0;
int simLatency = 0;
float slowDown = 1.0f;
SbInetAddr peerAddress;
bool peerGiven = false;
std::string unusablePeer;
std::shared_ptr<const vnet::GroupKey> groupKey;

namespace {

constexpr int EXIT_PORT_OR_COUNT = 99;
constexpr int EXIT_BAD_OPTION = -1;
constexpr const char *GROUP_KEY_VARIABLE = "VELOTRIX_GROUP_KEY_FILE";

CommandLine refuse(CommandLine result, int code, std::string message) {
  result.exitNow = true;
  result.exitCode = code;
  result.message = std::move(message);
  return result;
}

// The double-dash options each take one value, read with sscanf; a missing
// or refused value ends the program with -1 and a message naming the option.
enum class ValueKind {
  NON_NEGATIVE_INT,  // "%i": decimal, 0x hexadecimal or 0 octal
  FLOAT,             // "%f", no range check
  POSITIVE_FLOAT,    // "%f", a positive finite factor (pauses divide by it)
  FILE_PATH          // a path, not empty; the file is read after the loop
};

struct DashOption {
  const char *name;
  ValueKind kind;
  int RunSettings::*intValue;
  float RunSettings::*floatValue;
  std::string RunSettings::*textValue = nullptr;
};

const DashOption DASH_OPTIONS[] = {
    {"--delay", ValueKind::NON_NEGATIVE_INT, &RunSettings::delay, nullptr},
    {"--sim-latency", ValueKind::NON_NEGATIVE_INT, &RunSettings::simLatency,
     nullptr},
    {"--speed", ValueKind::FLOAT, nullptr, &RunSettings::speed},
    {"--slow-down", ValueKind::POSITIVE_FLOAT, nullptr, &RunSettings::slowDown},
    {"--group-key-file", ValueKind::FILE_PATH, nullptr, nullptr,
     &RunSettings::groupKeyFile},
};

const DashOption *findDashOption(const char *arg) {
  for (const DashOption &option : DASH_OPTIONS) {
    if (std::strcmp(arg, option.name) == 0) return &option;
  }
  return nullptr;
}

bool readDashValue(const DashOption &option, const char *text,
                   RunSettings &settings) {
  if (option.kind == ValueKind::FILE_PATH) {
    if (*text == '\0') return false;
    settings.*option.textValue = text;
    return true;
  }
  if (option.kind == ValueKind::NON_NEGATIVE_INT) {
    int value = 0;
    if (std::sscanf(text, "%i", &value) != 1 || value < 0) return false;
    settings.*option.intValue = value;
    return true;
  }
  float value = 0.0f;
  if (std::sscanf(text, "%f", &value) != 1) return false;
  if (option.kind == ValueKind::POSITIVE_FLOAT &&
      (!(value > 0.0f) || !std::isfinite(value)))
    return false;
  settings.*option.floatValue = value;
  return true;
}

// Reads the key file the option or, without it, the environment names. The
// messages name the file, never what it holds.
CommandLine readGroupKey(CommandLine result) {
  RunSettings &s = result.settings;
  std::string origin = "given with --group-key-file";
  if (s.groupKeyFile.empty()) {
    const char *fromEnvironment = std::getenv(GROUP_KEY_VARIABLE);
    if (!fromEnvironment || *fromEnvironment == '\0') return result;
    s.groupKeyFile = fromEnvironment;
    origin = std::string("named by ") + GROUP_KEY_VARIABLE;
  }
  vnet::GroupKey::Loaded loaded = vnet::GroupKey::load(s.groupKeyFile);
  if (!loaded.key)
    return refuse(result, EXIT_BAD_OPTION,
                  "Cannot use the group key file \"" + s.groupKeyFile + "\" " +
                      origin + ": " + loaded.error + ".\n");
  s.groupKey = std::move(loaded.key);
  result.warning = std::move(loaded.warning);
  return result;
}

}  // namespace

CommandLine parseCommandLine(int argc, const char *const *argv) {
  CommandLine result;
  RunSettings &s = result.settings;

  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    const bool hasValue = i + 1 < argc;
    const char *value = hasValue ? argv[i + 1] : nullptr;

    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      return refuse(result, 0, usageText(argv[0]));
    } else if (std::strcmp(arg, "-l") == 0) {
      if (!hasValue)
        return refuse(result, EXIT_PORT_OR_COUNT,
                      "Listening port not specified.\n");
      const int port = std::atoi(value);
      if (port == 0)
        return refuse(result, EXIT_PORT_OR_COUNT,
                      "Wrong listening port argument.\n");
      s.listenPort = port;
      ++i;
    } else if (std::strcmp(arg, "-particles") == 0) {
      if (!hasValue)
        return refuse(result, EXIT_PORT_OR_COUNT,
                      "pocet castic_spatne specifikovan.\n");
      const int count = std::atoi(value);
      if (count < 1)
        return refuse(result, EXIT_PORT_OR_COUNT, "Spatny pocet castic.\n");
      s.particleCount = count;
      ++i;
    } else if (std::strcmp(arg, "-graphs") == 0) {
      s.showGraphs = true;
    } else if (const DashOption *option = findDashOption(arg)) {
      const std::string name = option->name;
      if (!hasValue)
        return refuse(result, EXIT_BAD_OPTION,
                      "Missing value for parameter " + name + ".\n");
      if (!readDashValue(*option, value, s))
        return refuse(result, EXIT_BAD_OPTION,
                      "Invalid value following argument " + name + ".\n");
      ++i;
    } else if (!s.peerGiven) {
      // Arguments the address parser refuses are passed over until one
      // address is accepted.
      if (s.peerAddress.setString(arg)) s.peerGiven = true;
      else if (s.unusablePeer.empty()) s.unusablePeer = arg;
    } else {
      return refuse(result, EXIT_BAD_OPTION,
                    std::string("Invalid argument \"") + arg + "\".\n");
    }
  }
  return readGroupKey(std::move(result));
}

RunSettings deriveTimeScaled(const RunSettings &settings) {
  RunSettings derived = settings;
  derived.speed = settings.speed * settings.slowDown;
  derived.delay = int(float(settings.delay) / settings.slowDown);
  derived.simLatency = int(float(settings.simLatency) / settings.slowDown);
  return derived;
}

std::string usageText(const char *programName) {
  std::string text = "Usage: ";
  text += programName ? programName : "velotrix";
  text +=
      " [options] [peer[:port]]\n"
      "\n"
      "Runs one computer of a Velotrix group. Give the address of any\n"
      "computer of a running group as peer to join it; press SPACE in the\n"
      "console of any computer to start the whole group.\n"
      "\n"
      "Options:\n"
      "  -l PORT              port to listen on, and the peer's port when\n"
      "                       peer has none (default 1043)\n"
      "  -particles N         particles simulated by this computer, N >= 1;\n"
      "                       every computer of a group must use the same\n"
      "                       value (default 3)\n"
      "  -graphs              show the five performance graphs\n"
      "  --delay MS           pause of every simulation tick in\n"
      "                       milliseconds (default 0)\n"
      "  --sim-latency MS     hold back incoming network messages by MS\n"
      "                       milliseconds (default 0)\n"
      "  --speed F            simulated seconds per real second (default 0.2)\n"
      "  --slow-down F        time-scale factor > 0: divides the pauses and\n"
      "                       the latency, multiplies the speed (default 1)\n"
      "  --group-key-file PATH\n"
      "                       close the group: only computers given the same\n"
      "                       key file can join (default: the file named by\n"
      "                       VELOTRIX_GROUP_KEY_FILE; without one the group\n"
      "                       is open to anyone on the network)\n"
      "  -h, --help           print this text and exit\n"
      "\n"
      "Exit codes: 0 normal end, 1 no window system, 99 bad -l or\n"
      "-particles, 255 (-1) bad double-dash option or surplus argument.\n";
  return text;
}

void applyRunSettings(const RunSettings &settings) {
  listenPort = settings.listenPort;
  particleCount = settings.particleCount;
  showGraphs = settings.showGraphs;
  delay = settings.delay;
  simLatency = settings.simLatency;
  speed = settings.speed;
  slowDown = settings.slowDown;
  peerAddress = settings.peerAddress;
  peerGiven = settings.peerGiven;
  unusablePeer = settings.unusablePeer;
  groupKey = settings.groupKey;
}
