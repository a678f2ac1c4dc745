// Why this computer could not listen on its port, said in one line. The
// network layer only reports that listening failed; the cause is asked of
// the operating system again with the same request.
#pragma once

#include <cstdint>
#include <string>

struct ListenFailure {
  enum Kind {
    IN_USE,            // another socket has the port
    NO_PERMISSION,     // a privileged port, or a policy forbids it
    ADDRESS_MISSING,   // no address of this computer to listen on
    OTHER,             // any other error; text says which
    NOT_FOUND_AGAIN    // the second attempt succeeded
  };
  Kind kind = OTHER;
  std::string text;  // the system's words for the error
};

// Binds and listens on the port as the network layer does (any IPv4
// address, address reuse on), closes at once and says what failed.
ListenFailure findListenFailure(uint16_t port);

// The line for standard error, with its line feed: the port, the cause and
// what to do.
std::string listenFailureLine(uint16_t port, const ListenFailure &failure);
