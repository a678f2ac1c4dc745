// Command-line reading. Options are matched exactly; each option that takes
// a value takes the next argument. Errors end the program with the codes
// users and scripts know: 99 for -l and -particles, -1 for the double-dash
// options and a surplus positional argument.
#include "Settings.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <algorithm>
#include <cctype>
#include <vector>

#include "Parameters.h"

// The usage text, built into the program from Usage.txt (which the manual
// page is made from as well).
extern const char usageTextSource[];

int listenPort = 1043;
int particleCount = 3;
bool showGraphs = false;
int delay = 0;
int simLatency = 0;
float slowDown = 1.0f;
SbInetAddr peerAddress;
bool peerGiven = false;
bool observeGroup = false;
bool startInClassroom = false;
bool startFullScreen = false;
std::string unusablePeer;
std::shared_ptr<const vnet::GroupKey> groupKey;
int webPort = 0;
bool webControl = false;
bool noWindow = false;
std::string recordPath;
std::string replayPath;
std::string exportCsvPath;
bool observersMayWrite = false;

namespace {

// Every option, in the order --help lists them. An argument that starts
// with "-" and is not one of these is refused: no address starts with "-",
// so it can only be a slip. A new option goes here (a test holds this table
// against the usage text) and is read in parseCommandLine.
const OptionName OPTIONS[] = {
    {"-l", true, "listen port"},
    {"-particles", true, "particle-count count"},
    {"-graphs", false, "graph"},
    {"--delay", true, "pause"},
    {"--sim-latency", true, "latency"},
    {"--speed", true, ""},
    {"--slow-down", true, "slowdown slow"},
    {"--group-key-file", true, "key key-file keyfile"},
    {"--observe", true, "watch observer"},
    {"--classroom", false, "class classroom-look"},
    {"--fullscreen", false, "full-screen presenter present"},
    {"--web", true, "web-port http"},
    {"--web-control", false, "control"},
    {"--no-window", false, "headless nowindow windowless"},
    {"--observers-may-write", false, "observers-write observer-writes"},
    {"--record", true, "rec recording save"},
    {"--replay", true, "play playback"},
    {"--export-csv", true, "csv export"},
    {"-h", false, ""},
    {"--help", false, "usage"},
};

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
  FLOAT,             // "%f", any finite number
  POSITIVE_FLOAT,    // "%f", a positive finite factor (pauses divide by it)
  FILE_PATH,         // a path, not empty; the file is read after the loop
  OUTPUT_PATH,       // a path, not empty, opened by the part that uses it
  OBSERVED_PEER,     // an address as for the peer: the group to watch
  PORT,              // "%i", a TCP port from 1 to 65535
  FLAG               // takes no value: sets flagValue
};

struct DashOption {
  const char *name;
  ValueKind kind;
  int RunSettings::*intValue;
  float RunSettings::*floatValue;
  std::string RunSettings::*textValue = nullptr;
  bool RunSettings::*flagValue = nullptr;
};

const DashOption DASH_OPTIONS[] = {
    {"--delay", ValueKind::NON_NEGATIVE_INT, &RunSettings::delay, nullptr},
    {"--sim-latency", ValueKind::NON_NEGATIVE_INT, &RunSettings::simLatency,
     nullptr},
    {"--speed", ValueKind::FLOAT, nullptr, &RunSettings::speed},
    {"--slow-down", ValueKind::POSITIVE_FLOAT, nullptr, &RunSettings::slowDown},
    {"--group-key-file", ValueKind::FILE_PATH, nullptr, nullptr,
     &RunSettings::groupKeyFile},
    {"--observe", ValueKind::OBSERVED_PEER, nullptr, nullptr},
    {"--classroom", ValueKind::FLAG, nullptr, nullptr, nullptr,
     &RunSettings::classroom},
    {"--fullscreen", ValueKind::FLAG, nullptr, nullptr, nullptr,
     &RunSettings::fullscreen},
    {"--web", ValueKind::PORT, &RunSettings::webPort, nullptr},
    {"--web-control", ValueKind::FLAG, nullptr, nullptr, nullptr,
     &RunSettings::webControl},
    {"--no-window", ValueKind::FLAG, nullptr, nullptr, nullptr,
     &RunSettings::noWindow},
    {"--observers-may-write", ValueKind::FLAG, nullptr, nullptr, nullptr,
     &RunSettings::observersMayWrite},
    {"--record", ValueKind::OUTPUT_PATH, nullptr, nullptr, &RunSettings::recordFile},
    {"--replay", ValueKind::OUTPUT_PATH, nullptr, nullptr, &RunSettings::replayFile},
    {"--export-csv", ValueKind::OUTPUT_PATH, nullptr, nullptr,
     &RunSettings::exportCsvFile},
};

constexpr int LAST_PORT = 65535;

// What each option's value is, and an example: the fix that follows the
// line refusing a missing or unusable value.
struct ValueHelp {
  const char *name;
  const char *what;
  const char *example;
};
const ValueHelp VALUE_HELP[] = {
    {"-l", "a port number to listen on", "-l 2000"},
    {"--delay", "a pause in milliseconds, a whole number from 0", "--delay 10"},
    {"--sim-latency", "a latency in milliseconds, a whole number from 0",
     "--sim-latency 50"},
    {"--speed", "simulated seconds per real second, a number", "--speed 0.2"},
    {"--slow-down", "a time-scale factor above 0", "--slow-down 2"},
    {"--group-key-file", "the path of the group's key file",
     "--group-key-file class.key"},
    {"--observe", "the address of a computer of the group to watch",
     "--observe 192.168.1.10"},
    {"--web", "the web view's port, from 1 to 65535", "--web 8080"},
};

const ValueHelp *valueHelp(const std::string &name) {
  for (const ValueHelp &help : VALUE_HELP)
    if (name == help.name) return &help;
  return nullptr;
}

// "NAME needs a value: WHAT (for example EXAMPLE).", or for a given value
// that is unusable "NAME takes WHAT (for example EXAMPLE); "VALUE" is none."
std::string valueFix(const std::string &name, const char *given) {
  const ValueHelp *help = valueHelp(name);
  if (!help) return std::string();
  if (!given)
    return name + " needs a value: " + help->what + " (for example " +
           help->example + ").\n";
  return name + " takes " + help->what + " (for example " + help->example +
         "); \"" + given + "\" is none.\n";
}

CommandLine refuseValue(CommandLine result, int code, std::string message,
                        const std::string &name, const char *given) {
  result = refuse(std::move(result), code, std::move(message));
  result.error = valueFix(name, given);
  return result;
}

const DashOption *findDashOption(const char *arg) {
  for (const DashOption &option : DASH_OPTIONS) {
    if (std::strcmp(arg, option.name) == 0) return &option;
  }
  return nullptr;
}

bool readDashValue(const DashOption &option, const char *text,
                   RunSettings &settings) {
  if (option.kind == ValueKind::FILE_PATH || option.kind == ValueKind::OUTPUT_PATH) {
    if (*text == '\0') return false;
    settings.*option.textValue = text;
    return true;
  }
  if (option.kind == ValueKind::OBSERVED_PEER) {
    // Unlike a peer to join, which is passed over when unusable, the group
    // to watch is the observer's whole purpose: an address that does not
    // parse or resolve is refused at once.
    SbInetAddr address;
    if (!address.setString(text)) return false;
    settings.peerAddress = address;
    settings.peerGiven = true;
    settings.observe = true;
    return true;
  }
  if (option.kind == ValueKind::PORT) {
    int value = 0;
    char rest = 0;
    if (std::sscanf(text, "%i%c", &value, &rest) != 1 || value < 1 ||
        value > LAST_PORT)
      return false;
    settings.*option.intValue = value;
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
  // "nan" and "inf" convert, but would carry into every particle position.
  if (!std::isfinite(value)) return false;
  if (option.kind == ValueKind::POSITIVE_FLOAT && !(value > 0.0f))
    return false;
  settings.*option.floatValue = value;
  return true;
}

// A pause or latency divided by the time-scale factor and truncated toward
// zero. A quotient beyond int's range is held at its end instead of
// wrapping, so a huge pause stays a huge pause and 0 stays 0 (and still
// yields the processor).
int scaledMilliseconds(int value, float slowDown) {
  const float quotient = float(value) / slowDown;
  // 2^31 as a float: the first value an int cannot hold.
  constexpr float intLimit = 2147483648.0f;
  if (quotient >= intLimit) return INT_MAX;
  if (quotient <= -intLimit) return INT_MIN;
  return int(quotient);
}

// speed x slowDown, held within float's finite range.
float scaledSpeed(float speed, float slowDown) {
  const float product = speed * slowDown;
  if (product > FLT_MAX) return FLT_MAX;
  if (product < -FLT_MAX) return -FLT_MAX;
  return product;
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


// An option's or a typed argument's name without its leading dashes, in
// lower case: "--Graphs" and "-graphs" are the same name.
std::string bareName(const std::string &text) {
  std::string bare = text.substr(std::min(text.find_first_not_of('-'), text.size()));
  for (char &c : bare) c = char(std::tolower(static_cast<unsigned char>(c)));
  return bare;
}

std::vector<std::string> aliasesOf(const OptionName &option) {
  std::vector<std::string> words;
  std::string word;
  for (const char *c = option.aliases; ; ++c) {
    if (*c == ' ' || *c == '\0') {
      if (!word.empty()) words.push_back(word);
      word.clear();
      if (*c == '\0') break;
    } else {
      word += *c;
    }
  }
  return words;
}

// Edits (insertions, deletions, substitutions and swaps of two neighbours)
// that turn a into b.
size_t editDistance(const std::string &a, const std::string &b) {
  std::vector<std::vector<size_t>> d(a.size() + 1,
                                     std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                          d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

const OptionName *findOption(const char *arg) {
  for (const OptionName &option : OPTIONS)
    if (std::strcmp(arg, option.name) == 0) return &option;
  return nullptr;
}

}  // namespace

const OptionName *optionsBegin() { return std::begin(OPTIONS); }
const OptionName *optionsEnd() { return std::end(OPTIONS); }

std::string nearestOption(const std::string &typed) {
  std::string bare = bareName(typed);
  // "--delay=5" names --delay.
  const size_t equals = bare.find('=');
  if (equals != std::string::npos) bare.erase(equals);
  if (bare.empty()) return std::string();

  // The same name in another case or with other dashes, or a word users
  // type for the option.
  for (const OptionName &option : OPTIONS) {
    if (bare == bareName(option.name)) return option.name;
    for (const std::string &alias : aliasesOf(option))
      if (bare == alias) return option.name;
  }
  // A value glued to the name: "-l2000", "-particles5".
  const OptionName *glued = nullptr;
  for (const OptionName &option : OPTIONS) {
    const std::string name = bareName(option.name);
    if (option.takesValue && bare.size() > name.size() &&
        bare.compare(0, name.size(), name) == 0 &&
        std::isdigit(static_cast<unsigned char>(bare[name.size()])) &&
        (!glued || name.size() > std::strlen(glued->name)))
      glued = &option;
  }
  if (glued) return glued->name;
  // The start of exactly one option's name: "--sim", "-part".
  const OptionName *abbreviated = nullptr;
  int starts = 0;
  for (const OptionName &option : OPTIONS) {
    if (bareName(option.name).compare(0, bare.size(), bare) == 0) {
      abbreviated = &option;
      ++starts;
    }
  }
  if (starts == 1) return abbreviated->name;
  // A typo: the fewest edits, if they are few for the length of the name.
  const OptionName *nearest = nullptr;
  size_t fewest = 0, nearestLength = 0;
  for (const OptionName &option : OPTIONS) {
    std::vector<std::string> names = aliasesOf(option);
    names.push_back(bareName(option.name));
    for (const std::string &name : names) {
      const size_t edits = editDistance(bare, name);
      if (!nearest || edits < fewest) {
        nearest = &option;
        fewest = edits;
        nearestLength = name.size();
      }
    }
  }
  if (fewest <= 2 && fewest * 3 <= std::min(bare.size(), nearestLength))
    return nearest->name;
  return std::string();
}

std::string unknownOptionLine(int argc, const char *const *argv) {
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (const OptionName *option = findOption(arg)) {
      if (bareName(option->name) == "help" || bareName(option->name) == "h")
        return std::string();
      if (option->takesValue) ++i;
      continue;
    }
    if (arg[0] != '-') continue;  // an address
    const std::string nearest = nearestOption(arg);
    if (nearest.empty())
      return std::string("Unknown option \"") + arg +
             "\"; velotrix --help lists the options.\n";
    return std::string("Unknown option \"") + arg + "\"; did you mean \"" +
           nearest + "\"? velotrix --help lists them.\n";
  }
  return std::string();
}

CommandLine parseCommandLine(int argc, const char *const *argv) {
  CommandLine result;
  RunSettings &s = result.settings;
  // A positional peer address accepted before --observe: the two would name
  // two computers to go to. (After --observe, a positional address is a
  // surplus argument.)
  bool positionalPeer = false;

  const std::string unknown = unknownOptionLine(argc, argv);
  if (!unknown.empty()) {
    result = refuse(result, EXIT_BAD_OPTION, "");
    result.error = unknown;
    return result;
  }

  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    const bool hasValue = i + 1 < argc;
    const char *value = hasValue ? argv[i + 1] : nullptr;

    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      return refuse(result, 0, usageText(argv[0]));
    } else if (std::strcmp(arg, "-l") == 0) {
      if (!hasValue)
        return refuseValue(result, EXIT_PORT_OR_COUNT,
                           "Listening port not specified.\n", arg, nullptr);
      const int port = std::atoi(value);
      if (port == 0)
        return refuseValue(result, EXIT_PORT_OR_COUNT,
                           "Wrong listening port argument.\n", arg, value);
      s.listenPort = port;
      ++i;
    } else if (std::strcmp(arg, "-particles") == 0) {
      if (!hasValue) {
        result = refuse(result, EXIT_PORT_OR_COUNT,
                        "pocet castic_spatne specifikovan.\n");
        result.error = "-particles needs a value: the number of particles "
                       "each computer simulates (for example -particles 3).\n";
        return result;
      }
      // As atoi reads it, but a number beyond int is too many, not wrapped.
      errno = 0;
      const long long count = std::strtoll(value, nullptr, 10);
      if (count < 1 || count > INT_MAX || errno == ERANGE) {
        result = refuse(result, EXIT_PORT_OR_COUNT, "Spatny pocet castic.\n");
        result.error = "-particles takes the number of particles each "
                       "computer simulates, a whole number from 1 to " +
                       std::to_string(INT_MAX) + "; \"" + value +
                       "\" is none.\n";
        return result;
      }
      s.particleCount = int(count);
      s.particlesGiven = true;
      ++i;
    } else if (std::strcmp(arg, "-graphs") == 0) {
      s.showGraphs = true;
    } else if (const DashOption *option = findDashOption(arg)) {
      const std::string name = option->name;
      if (option->kind == ValueKind::FLAG) {
        s.*option->flagValue = true;
        continue;
      }
      if (!hasValue)
        return refuseValue(result, EXIT_BAD_OPTION,
                           "Missing value for parameter " + name + ".\n",
                           name, nullptr);
      if (option->kind == ValueKind::OBSERVED_PEER && positionalPeer)
        return refuse(result, EXIT_BAD_OPTION,
                      "Both --observe " + std::string(value) +
                          " and a peer address name a group to go to; give "
                          "only --observe to watch a group, only the peer "
                          "to join one.\n");
      if (!readDashValue(*option, value, s))
        return refuseValue(result, EXIT_BAD_OPTION,
                           "Invalid value following argument " + name + ".\n",
                           name, value);
      ++i;
    } else if (!s.peerGiven) {
      // Arguments the address parser refuses are passed over until one
      // address is accepted.
      if (s.peerAddress.setString(arg)) s.peerGiven = positionalPeer = true;
      else if (s.unusablePeer.empty()) s.unusablePeer = arg;
    } else {
      result = refuse(result, EXIT_BAD_OPTION,
                      std::string("Invalid argument \"") + arg + "\".\n");
      result.error = std::string("Only one computer to join may be given, and \"") +
                     arg + "\" is a second one: give the address of one computer "
                     "of the group.\n";
      return result;
    }
  }
  if (s.classroom && !s.particlesGiven) s.particleCount = CLASSROOM_PARTICLES;
  if (s.webControl && s.webPort == 0)
    return refuse(result, EXIT_BAD_OPTION,
                  "--web-control needs --web PORT: it lets the web view's "
                  "page step the parameters.\n");
  if (!s.exportCsvFile.empty() && s.replayFile.empty())
    return refuse(result, EXIT_BAD_OPTION,
                  "--export-csv needs --replay FILE: it writes the numbers of "
                  "a recording.\n");
  if (!s.replayFile.empty() && (s.peerGiven || s.observe || !s.recordFile.empty()))
    return refuse(result, EXIT_BAD_OPTION,
                  "--replay plays a recording on this computer alone: give it "
                  "no group to join or observe, and no --record.\n");
  return readGroupKey(std::move(result));
}

RunSettings deriveTimeScaled(const RunSettings &settings) {
  RunSettings derived = settings;
  derived.speed = scaledSpeed(settings.speed, settings.slowDown);
  derived.delay = scaledMilliseconds(settings.delay, settings.slowDown);
  derived.simLatency =
      scaledMilliseconds(settings.simLatency, settings.slowDown);
  return derived;
}

std::string usageText(const char *programName) {
  // The text names the program "velotrix" in its first line; --help shows
  // the name it was started under instead.
  static const std::string kUsagePrefix = "Usage: velotrix";
  std::string text = usageTextSource;
  if (programName && text.compare(0, kUsagePrefix.size(), kUsagePrefix) == 0)
    text.replace(0, kUsagePrefix.size(), std::string("Usage: ") + programName);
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
  observeGroup = settings.observe;
  startInClassroom = settings.classroom;
  startFullScreen = settings.fullscreen;
  unusablePeer = settings.unusablePeer;
  groupKey = settings.groupKey;
  webPort = settings.webPort;
  webControl = settings.webControl;
  observersMayWrite = settings.observersMayWrite;
  noWindow = settings.noWindow;
  recordPath = settings.recordFile;
  replayPath = settings.replayFile;
  exportCsvPath = settings.exportCsvFile;
}
