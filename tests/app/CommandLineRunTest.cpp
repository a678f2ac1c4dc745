// Runs the real program with bad command lines and checks what a user sees:
// the message on standard output, the line on standard error and the exit
// status (-1 shows as 255).
#include <cstdio>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Runs the built binary through the shell and compares what comes back with the expected text and
// status. runProgram takes the arguments and an env prefix, reads standard output through a pipe
// and standard error through a temporary file, and returns both with the exit status. The prefix
// either selects Qt's offscreen platform or changes the display variables, which shows whether a
// bad argument or the missing window ends the program first.
struct ProgramResult {
  std::string output;  // standard output
  int status;
  std::string errors;  // standard error
};

// Both strings reach the shell unquoted: a space in arguments separates words, and environment has
// to be a command prefix such as "env NAME=value".
ProgramResult runProgram(const std::string &arguments, const char *environment) {
  char errorsPath[] = "/tmp/velotrix-run-errors.XXXXXX";
  // mkstemp writes the chosen name into errorsPath itself, so the command can only be put together
  // after this call.
  const int errorsFile = mkstemp(errorsPath);
  // The space before </dev/null matters for "-particles 0": the shell would read 0</dev/null as a
  // redirection of descriptor 0 and drop the argument. The shell opens the errors file anew, so
  // errorsFile still reads from its start.
  const std::string command = std::string(environment) + " " +
                              VELOTRIX_BINARY + " " + arguments +
                              " </dev/null 2>" + errorsPath;
  ProgramResult run{"", -1, ""};
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) run.output += buffer;
    // pclose waits for the shell to end, so the errors file is complete when it is read below. An
    // end by a signal gives -1, which equals no expected status.
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  if (errorsFile >= 0) {
    char buffer[512];
    ssize_t n;
    while ((n = read(errorsFile, buffer, sizeof buffer)) > 0)
      run.errors.append(buffer, size_t(n));
    close(errorsFile);
    unlink(errorsPath);
  }
  return run;
}

constexpr const char *kOffscreen = "env QT_QPA_PLATFORM=offscreen";

TEST(ProgramRun, BadCommandLinesEndWithTheirMessageAndCode) {
  // Status 99 belongs to a bad port or particle count, 255 to the other mistakes. 1073741824 is
  // 2^30 and still fits a 32-bit int, so its row tests another bound than 99999999999 does further
  // down.
  struct Case {
    const char *arguments;
    int status;
    const char *output;
  } cases[] = {
      {"-l", 99, "Listening port not specified.\n"},
      {"-l abc", 99, "Wrong listening port argument.\n"},
      {"-particles 0", 99, "Spatny pocet castic.\n"},
      {"--delay -1", 255, "Invalid value following argument --delay.\n"},
      {"--slow-down 0", 255, "Invalid value following argument --slow-down.\n"},
      {"127.0.0.1 127.0.0.2", 255, "Invalid argument \"127.0.0.2\".\n"},
      {"--observe", 255, "Missing value for parameter --observe.\n"},
      // More particles than this computer could build even alone.
      {"-particles 1073741824", 99, "Spatny pocet castic.\n"},
      {"--group-key-file /nonexistent/velotrix.key", 255,
       "Cannot use the group key file \"/nonexistent/velotrix.key\" given "
       "with --group-key-file: No such file or directory.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arguments);
    const ProgramResult run = runProgram(c.arguments, kOffscreen);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.output, c.output);
  }
}

// A mistyped option is refused before anything is built: also where no
// window could open, which would otherwise end the program first.
TEST(ProgramRun, UnknownOptionsEndWith255AndOneLineOnStandardError) {
  struct Case {
    const char *arguments;
    const char *nearest;  // the option the line suggests
  } cases[] = {
      {"-particle 5", "-particles"}, {"--particles 5", "-particles"},
      {"--graphs", "-graphs"},       {"-L 2000", "-l"},
      {"--listen 2000", "-l"},       {"-l2000", "-l"},
      {"-help", "--help"},
  };
  const char *noDisplay = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM";
  for (const Case &c : cases) {
    for (const char *environment : {kOffscreen, noDisplay}) {
      SCOPED_TRACE(std::string(c.arguments) + " with " + environment);
      const ProgramResult run = runProgram(c.arguments, environment);
      // The message quotes the option without its value: "-particle 5" gives "-particle". Without
      // a space find returns npos and substr keeps the whole text, as for "--graphs".
      const std::string typed =
          std::string(c.arguments).substr(0, std::string(c.arguments).find(' '));
      EXPECT_EQ(run.status, 255);
      EXPECT_EQ(run.output, "");
      EXPECT_EQ(run.errors, "Unknown option \"" + typed +
                                "\"; did you mean \"" + c.nearest +
                                "\"? velotrix --help lists them.\n");
    }
  }
}

TEST(ProgramRun, ParticleCountBeyondAnIntIsABadCount) {
  const ProgramResult run = runProgram("-particles 99999999999", kOffscreen);
  EXPECT_EQ(run.status, 99);
  EXPECT_EQ(run.output, "Spatny pocet castic.\n");
  EXPECT_NE(run.errors.find("a whole number from 1 to 2147483647"),
            std::string::npos)
      << run.errors;
}

TEST(ProgramRun, HelpEndsWithZero) {
  const ProgramResult run = runProgram("--help", kOffscreen);
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.output.find("--slow-down"), std::string::npos);
}

TEST(ProgramRun, NoWindowSystemEndsWithOneAndALineSayingWhatToSet) {
  const char *noDisplay = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM";
  // With the offscreen platform "-l abc" ends with 99; here it ends with 1, so the window system
  // is checked before the port's value. In "-l --help" the second word stands where the port
  // belongs and does not bring up the usage text.
  for (const char *arguments : {"", "-l abc", "-l --help"}) {
    SCOPED_TRACE(arguments);
    const ProgramResult run = runProgram(arguments, noDisplay);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errors,
              "Cannot open the window system: DISPLAY is not set. Start "
              "Velotrix in a desktop session, or set DISPLAY to the X display "
              "to show the window on (for example DISPLAY=:0).\n");
  }
  // A display that is set but does not answer (no server has this number).
  const ProgramResult gone = runProgram(
      "", "env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=:65001");
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.output, "");
  EXPECT_EQ(gone.errors,
            "Cannot open the window system: the X display \":65001\" "
            "(DISPLAY) does not accept a connection. Check that it runs and "
            "that this user may use it (XAUTHORITY), or set DISPLAY to one "
            "that does.\n");
  // The usage text needs no window.
  const ProgramResult help = runProgram("--help", noDisplay);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("--sim-latency"), std::string::npos);
}

}  // namespace
