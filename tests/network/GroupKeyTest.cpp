// The key file rules: what is refused and with which reason, the warning
// for a file others can read, and which files give the same key.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sodium.h>

#include "GroupKey.h"

namespace {

using vnet::GroupKey;

// Each test writes key files into a directory of its own, passes their paths to GroupKey::load and
// checks the key, error and warning that come back. Keys are compared through a subkey derived
// with fixed inputs, and GroupKey::fromMaterial on the same bytes gives the reference a loaded
// file must match. SetUp makes the directory and TearDown deletes it with all that was written
// there. The case of the unreadable file runs in a forked child, which reports through its exit
// code.
constexpr mode_t kPrivate = 0600;
constexpr const char *kPassphrase = "correct horse battery staple";

class GroupKeyTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(vnet::cryptoReady());
    std::string pattern = ::testing::TempDir() + "groupkey.XXXXXX";
    // mkdtemp overwrites the X's in place, so the string must be writable; dir is taken from it
    // only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir = pattern;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  // Creates or replaces a file in the test's directory and returns its path. Mode 0000 works too,
  // since permissions are checked when the file is opened, not at each write.
  std::string write(const std::string &name, const std::string &content,
                    mode_t mode = kPrivate) {
    const std::string path = dir + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::write(fd, content.data(), content.size()),
              ssize_t(content.size()));
    ::close(fd);
    ::chmod(path.c_str(), mode);  // past the umask
    return path;
  }

  std::string dir;
};

// Two keys are the same when they derive the same subkey.
std::vector<uint8_t> fingerprint(const GroupKey &key) {
  std::vector<uint8_t> out(32);
  // The number and the label are arbitrary but must stay fixed: changing either gives another
  // subkey for the same key.
  key.deriveSubkey(7, "TestOnly", out.data(), out.size());
  return out;
}

std::vector<uint8_t> fingerprintOf(const std::string &material) {
  auto key = GroupKey::fromMaterial(
      reinterpret_cast<const uint8_t *>(material.data()), material.size());
  EXPECT_TRUE(key) << "no key for material of " << material.size() << " bytes";
  // Without a key the result is empty, so the test goes on to report the failure instead of
  // dereferencing nothing.
  return key ? fingerprint(*key) : std::vector<uint8_t>();
}

TEST_F(GroupKeyTest, BadFilesAreRefusedWithTheirReason) {
  ::mkdir((dir + "/folder").c_str(), 0700);
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {dir + "/missing", std::strerror(ENOENT)},
      {"", "the path is empty"},
      {dir + "/folder", "it is a directory"},
      {"/dev/null", "it is not a regular file"},
      {write("empty", ""), "it is empty"},
      // Line breaks alone are no passphrase.
      {write("newlines", "\n\r\n"), "it is empty"},
      {write("large", std::string(vnet::kMaxKeyFileSize + 1, 'k')),
       "it is larger than 4096 bytes; a key file holds 32 random bytes or a "
       "passphrase"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    const GroupKey::Loaded loaded = GroupKey::load(c.path);
    EXPECT_FALSE(loaded.key);
    EXPECT_EQ(loaded.error, c.reason);
    EXPECT_EQ(loaded.warning, "");
  }
}

// Root reads any file, so the check runs in a child that gives up root.
TEST_F(GroupKeyTest, UnreadableFileIsRefused) {
  ::chmod(dir.c_str(), 0755);
  // mkdtemp makes the directory 0700. It was opened to 0755 above so that the refusal comes from
  // the file's own mode 0000, not from a directory that nobody cannot enter.
  const std::string path = write("locked", kPassphrase, 0000);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves only through _exit: returning would run TearDown there and delete the
  // directory under the parent. Its codes are 0 for the right refusal, 1 for any other result, 2
  // when root could not be dropped.
  if (child == 0) {
    if (geteuid() == 0) {
      const passwd *nobody = getpwnam("nobody");
      // The group goes first; after setuid the process has no right left to change it.
      if (!nobody || setgid(nobody->pw_gid) != 0 ||
          setuid(nobody->pw_uid) != 0)
        _exit(2);
    }
    const GroupKey::Loaded loaded = GroupKey::load(path);
    _exit(!loaded.key && loaded.error == std::strerror(EACCES) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code means something only if the child exited by itself, not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 2) << "could not drop root to user nobody";
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "an unreadable key file was not refused with \""
      << std::strerror(EACCES) << "\"";
}

TEST_F(GroupKeyTest, FileReadableByOthersLoadsWithAWarning) {
  struct Case {
    mode_t mode;
    bool warns;
  } cases[] = {{0600, false}, {0400, false}, {0640, true}, {0604, true},
               {0644, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string path = write("key", kPassphrase, c.mode);
    const GroupKey::Loaded loaded = GroupKey::load(path);
    ASSERT_TRUE(loaded.key) << loaded.error;
    EXPECT_EQ(loaded.error, "");
    if (!c.warns) {
      EXPECT_EQ(loaded.warning, "");
      continue;
    }
    EXPECT_NE(loaded.warning.find("\"" + path + "\" can be read by other users"),
              std::string::npos)
        << loaded.warning;
    EXPECT_NE(loaded.warning.find("chmod 600"), std::string::npos);
    // A warning may end up in a terminal or log, so it must not quote the secret.
    EXPECT_EQ(loaded.warning.find(kPassphrase), std::string::npos);
  }
}

TEST_F(GroupKeyTest, TheSameSecretGivesTheSameKey) {
  std::string raw(32, '\0');
  randombytes_buf(raw.data(), raw.size());
  // A random last byte would be \n or \r in 2 of 256 cases, which could make the test fail now and
  // then.
  raw.back() = 'x';  // no trailing line break to drop
  const auto rawKey = GroupKey::load(write("raw", raw));
  ASSERT_TRUE(rawKey.key) << rawKey.error;
  EXPECT_EQ(fingerprint(*rawKey.key), fingerprintOf(raw));

  const auto phrase = fingerprintOf(kPassphrase);
  // What echo or an editor add does not change the key.
  for (const std::string &variant :
       {std::string(kPassphrase) + "\n", std::string(kPassphrase) + "\r\n"}) {
    const auto loaded = GroupKey::load(write("phrase", variant));
    ASSERT_TRUE(loaded.key) << loaded.error;
    EXPECT_EQ(fingerprint(*loaded.key), phrase);
  }
  // Near misses: one letter more, then a leading space. Only line breaks at the end are forgiven,
  // other characters count.
  EXPECT_NE(fingerprintOf("correct horse battery stapler"), phrase);
  EXPECT_NE(fingerprintOf(" correct horse battery staple"), phrase);
  EXPECT_NE(fingerprint(*rawKey.key), phrase);
}

// A key can come from a password manager without touching the disk:
// --group-key-file <(pass show velotrix).
TEST_F(GroupKeyTest, KeyFromAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string line = std::string(kPassphrase) + "\n";
  // These 29 bytes fit in the pipe's buffer, so the write returns though nobody reads yet. Closing
  // the write end then lets load see the end of the input.
  ASSERT_EQ(::write(fds[1], line.data(), line.size()), ssize_t(line.size()));
  ::close(fds[1]);
  // The path names this process's own descriptor, so fds[0] must stay open until load returns.
  // Unlike /dev/null, a pipe is accepted although it is no regular file.
  const GroupKey::Loaded loaded =
      GroupKey::load("/dev/fd/" + std::to_string(fds[0]));
  ::close(fds[0]);
  ASSERT_TRUE(loaded.key) << loaded.error;
  EXPECT_EQ(loaded.warning, "");
  EXPECT_EQ(fingerprint(*loaded.key), fingerprintOf(kPassphrase));
}

}  // namespace
