// --group-key-file and its default, VELOTRIX_GROUP_KEY_FILE: which file is
// read, what a bad one ends with, and that the key stays out of messages.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Settings.h"

namespace {

// Calls parseCommandLine inside the test process and checks the settings, warning, message and
// exit code it returns. Each test gets a fresh directory with two key files of the same content,
// one private and one readable by others. The environment variable belongs to the whole process,
// so SetUp saves and clears it and TearDown puts it back; in between, the tests set it as they
// need.
constexpr int kBadOption = -1;
// The code is compared as the parser returns it, so a bad option is -1 here and not the 255 that a
// shell would see.
constexpr int kPortOrCount = 99;
constexpr const char *kVariable = "VELOTRIX_GROUP_KEY_FILE";
constexpr const char *kSecret = "our group's passphrase";

class GroupKeySetting : public ::testing::Test {
protected:
  // The old value is copied into a string before unsetenv, since the pointer from getenv need not
  // stay valid after it. An empty savedVariable stands for "was not set" in TearDown.
  void SetUp() override {
    if (const char *saved = std::getenv(kVariable)) savedVariable = saved;
    unsetenv(kVariable);
    // mkdtemp replaces the X's in place, so dir may take the name only after the call.
    std::string pattern = ::testing::TempDir() + "keysetting.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    privateKey = write("private", 0600);
    sharedKey = write("shared", 0644);
  }
  void TearDown() override {
    if (savedVariable.empty())
      unsetenv(kVariable);
    else
      setenv(kVariable, savedVariable.c_str(), 1);
    std::string command = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  // The chmod after writing sets the exact mode, because open lets the umask take bits away: with
  // umask 077 a file asked for as 0644 would become 0600, and the warning test would have no
  // shared file.
  std::string write(const std::string &name, mode_t mode) {
    const std::string path = dir + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    EXPECT_GE(fd, 0);
    const std::string content = std::string(kSecret) + "\n";
    // The leading :: is needed: inside this class a plain write would find this method, not the
    // system call.
    EXPECT_EQ(::write(fd, content.data(), content.size()),
              ssize_t(content.size()));
    ::close(fd);
    ::chmod(path.c_str(), mode);
    return path;
  }

  // args owns the text that argv points to, so it has to live until the parser returns. Unlike the
  // argv of main, this one has no null pointer after its last entry; the count marks the end.
  static CommandLine parse(std::vector<std::string> args) {
    std::vector<const char *> argv = {"velotrix"};
    for (const std::string &arg : args) argv.push_back(arg.c_str());
    return parseCommandLine(int(argv.size()), argv.data());
  }

  std::string dir, privateKey, sharedKey, savedVariable;
};

TEST_F(GroupKeySetting, WithoutKeyTheGroupIsOpen) {
  const CommandLine result = parse({});
  ASSERT_FALSE(result.exitNow);
  EXPECT_FALSE(result.settings.groupKey);
  EXPECT_EQ(result.settings.groupKeyFile, "");
  // An empty variable names no file.
  setenv(kVariable, "", 1);
  EXPECT_FALSE(parse({}).settings.groupKey);
}

TEST_F(GroupKeySetting, OptionOrVariableNamesTheKeyFile) {
  const CommandLine byOption = parse({"--group-key-file", privateKey});
  ASSERT_FALSE(byOption.exitNow) << byOption.message;
  EXPECT_TRUE(byOption.settings.groupKey);
  EXPECT_EQ(byOption.settings.groupKeyFile, privateKey);
  EXPECT_EQ(byOption.warning, "");

  setenv(kVariable, privateKey.c_str(), 1);
  const CommandLine byVariable = parse({"-particles", "2"});
  ASSERT_FALSE(byVariable.exitNow) << byVariable.message;
  EXPECT_TRUE(byVariable.settings.groupKey);
  EXPECT_EQ(byVariable.settings.groupKeyFile, privateKey);

  // The option wins over the variable, even one naming a missing file.
  setenv(kVariable, (dir + "/missing").c_str(), 1);
  // Had the variable been followed, the parse would have ended with the message about the missing
  // file.
  const CommandLine both = parse({"--group-key-file", privateKey});
  ASSERT_FALSE(both.exitNow) << both.message;
  EXPECT_EQ(both.settings.groupKeyFile, privateKey);
}

// Mode 0644 lets other users read the file. That does not stop the program: the key is still
// taken, and the warning names the path but not the content.
TEST_F(GroupKeySetting, KeyFileOthersCanReadGivesAWarning) {
  const CommandLine result = parse({"--group-key-file", sharedKey});
  ASSERT_FALSE(result.exitNow) << result.message;
  EXPECT_TRUE(result.settings.groupKey);
  EXPECT_NE(result.warning.find(sharedKey), std::string::npos);
  EXPECT_NE(result.warning.find("can be read by other users"), std::string::npos);
  EXPECT_EQ(result.warning.find(kSecret), std::string::npos);
}

TEST_F(GroupKeySetting, BadKeyFilesEndWithMinusOne) {
  const std::string missing = dir + "/missing";
  struct Case {
    std::vector<std::string> args;
    // A null pointer means that the variable is not set for this case.
    const char *variable;
    int code;
    std::string message;
  } cases[] = {
      {{"--group-key-file"}, nullptr, kBadOption,
       "Missing value for parameter --group-key-file.\n"},
      {{"--group-key-file", ""}, nullptr, kBadOption,
       "Invalid value following argument --group-key-file.\n"},
      {{"--group-key-file", missing}, nullptr, kBadOption,
       "Cannot use the group key file \"" + missing +
           "\" given with --group-key-file: No such file or directory.\n"},
      {{"--group-key-file", dir}, nullptr, kBadOption,
       "Cannot use the group key file \"" + dir +
           "\" given with --group-key-file: it is a directory.\n"},
      {{}, missing.c_str(), kBadOption,
       "Cannot use the group key file \"" + missing +
           "\" named by VELOTRIX_GROUP_KEY_FILE: No such file or directory.\n"},
      // The file is read only once the rest of the line was accepted.
      {{"--group-key-file", missing, "-l", "0"}, nullptr, kPortOrCount,
       "Wrong listening port argument.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    // Each case sets or clears the variable itself; otherwise the row that names a missing file
    // through it would still affect the row after it.
    if (c.variable)
      setenv(kVariable, c.variable, 1);
    else
      unsetenv(kVariable);
    const CommandLine result = parse(c.args);
    EXPECT_TRUE(result.exitNow);
    EXPECT_EQ(result.exitCode, c.code);
    EXPECT_EQ(result.message, c.message);
    EXPECT_FALSE(result.settings.groupKey);
  }
}

}  // namespace
