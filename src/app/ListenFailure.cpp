// The line that explains a failed listen.
#include "ListenFailure.h"

namespace {

// The first port that needs no administrator rights on most systems.
constexpr int FIRST_USER_PORT = 1024;
constexpr int LAST_PORT = 65535;

// A port to suggest instead: the next one, within the user ports.
int otherPort(int port) {
  return port < FIRST_USER_PORT || port >= LAST_PORT ? 2000 : port + 1;
}

}  // namespace

std::string listenFailureLine(uint16_t port, const ListenFailure &failure) {
  const std::string head = "Cannot listen on port " + std::to_string(port);
  const std::string noJoin = "No computer can join this one; ";
  const std::string choose =
      "choose another port with -l (for example -l " +
      std::to_string(otherPort(port)) + ").\n";
  switch (failure.kind) {
  case ListenFailure::IN_USE:
    return head + ": another program, perhaps another Velotrix, has it. " +
           noJoin + choose;
  case ListenFailure::NO_PERMISSION:
    if (port < FIRST_USER_PORT)
      return head + ": ports below 1024 need administrator rights. " +
             noJoin + choose;
    return head + ": the system does not permit it (" + failure.text + "). " +
           noJoin + choose;
  case ListenFailure::ADDRESS_MISSING:
    return head + ": this computer has no network address to listen on (" +
           failure.text + "). " + noJoin +
           "check its network connection, then start Velotrix again.\n";
  case ListenFailure::NOT_FOUND_AGAIN:
    return head + ", though it is free now. " + noJoin +
           "start Velotrix again, or " + choose;
  case ListenFailure::OTHER:
  default:
    return head + ": " + failure.text + ". " + noJoin + choose;
  }
}
