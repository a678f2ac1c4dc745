// Runs the real program with bad command lines and checks what a user sees:
// the message on standard output and the exit status (-1 shows as 255).
#include <cstdio>
#include <string>

#include <sys/wait.h>

#include <gtest/gtest.h>

namespace {

struct ProgramResult {
  std::string output;
  int status;
};

ProgramResult runProgram(const std::string &arguments, const char *environment) {
  const std::string command = std::string(environment) + " " +
                              VELOTRIX_BINARY + " " + arguments +
                              " </dev/null 2>/dev/null";
  ProgramResult run{"", -1};
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe)) run.output += buffer;
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

constexpr const char *kOffscreen = "env QT_QPA_PLATFORM=offscreen";

TEST(ProgramRun, BadCommandLinesEndWithTheirMessageAndCode) {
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

TEST(ProgramRun, HelpEndsWithZero) {
  const ProgramResult run = runProgram("--help", kOffscreen);
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.output.find("--slow-down"), std::string::npos);
}

TEST(ProgramRun, NoWindowSystemEndsWithOneAndNoMessage) {
  const char *noDisplay = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM";
  for (const char *arguments : {"", "-l abc", "-l --help"}) {
    SCOPED_TRACE(arguments);
    const ProgramResult run = runProgram(arguments, noDisplay);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "");
  }
  // The usage text needs no window.
  const ProgramResult help = runProgram("--help", noDisplay);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("--sim-latency"), std::string::npos);
}

}  // namespace
