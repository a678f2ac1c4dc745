// A failed listen is explained in one line: the cause found again with a
// second attempt, and what the user can do about it.
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ListenFailure.h"

namespace {

// Checks the two steps that explain a failed listen. findListenFailure tries a port again and
// returns the kind of failure with the system's text; listenFailureLine turns the port and that
// result into the sentence for the user. The first test fills in the failures by hand, so it needs
// no rights and no real network fault. The second holds a real port on the loopback address and
// then releases it.
TEST(ListenFailure, EachCauseGetsItsLine) {
  struct Case {
    uint16_t port;
    ListenFailure::Kind kind;
    const char *text;
    // The suggested port is usually the next one, 2000 giving 2001. Port 80 gives 2000 instead, as
    // 81 would need the same rights, and so does 65535, since 65536 is no port. A missing address
    // suggests none, because another port would not help.
    const char *line;
  } cases[] = {
      {2000, ListenFailure::IN_USE, "Address already in use",
       "Cannot listen on port 2000: another program, perhaps another "
       "Velotrix, has it. No computer can join this one; choose another port "
       "with -l (for example -l 2001).\n"},
      {80, ListenFailure::NO_PERMISSION, "Permission denied",
       "Cannot listen on port 80: ports below 1024 need administrator rights. "
       "No computer can join this one; choose another port with -l (for "
       "example -l 2000).\n"},
      {5000, ListenFailure::NO_PERMISSION, "Operation not permitted",
       "Cannot listen on port 5000: the system does not permit it (Operation "
       "not permitted). No computer can join this one; choose another port "
       "with -l (for example -l 5001).\n"},
      {2000, ListenFailure::ADDRESS_MISSING, "Cannot assign requested address",
       "Cannot listen on port 2000: this computer has no network address to "
       "listen on (Cannot assign requested address). No computer can join "
       "this one; check its network connection, then start Velotrix "
       "again.\n"},
      {2000, ListenFailure::OTHER, "Too many open files",
       "Cannot listen on port 2000: Too many open files. No computer can join "
       "this one; choose another port with -l (for example -l 2001).\n"},
      {2000, ListenFailure::NOT_FOUND_AGAIN, "",
       "Cannot listen on port 2000, though it is free now. No computer can "
       "join this one; start Velotrix again, or choose another port with -l "
       "(for example -l 2001).\n"},
      // The suggestion stays a port.
      {65535, ListenFailure::IN_USE, "Address already in use",
       "Cannot listen on port 65535: another program, perhaps another "
       "Velotrix, has it. No computer can join this one; choose another port "
       "with -l (for example -l 2000).\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    ListenFailure failure;
    failure.kind = c.kind;
    failure.text = c.text;
    EXPECT_EQ(listenFailureLine(c.port, failure), c.line);
  }
}

TEST(ListenFailure, APortThatIsTakenIsFoundInUse) {
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  // The zeroed port asks bind for any free port, so the test does not depend on a fixed number
  // being unused.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t size = sizeof address;
  // getsockname tells which port the system chose. size goes in as the room available and comes
  // back as the length used.
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr *>(&address), &size), 0);
  const uint16_t port = ntohs(address.sin_port);

  const ListenFailure inUse = findListenFailure(port);
  EXPECT_EQ(inUse.kind, ListenFailure::IN_USE) << inUse.text;
  // The socket has to stay open until the first check is done. It accepted no connection, so
  // closing it frees the port at once.
  close(taken);
  // Released, the port is free again (the check itself holds nothing).
  EXPECT_EQ(findListenFailure(port).kind, ListenFailure::NOT_FOUND_AGAIN);
  // A socket left open by the call before would make this one report IN_USE.
  EXPECT_EQ(findListenFailure(port).kind, ListenFailure::NOT_FOUND_AGAIN);
}

}  // namespace
