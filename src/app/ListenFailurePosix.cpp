// The second listening attempt with POSIX sockets, to learn its error.
#include "ListenFailure.h"

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Repeats the bind and listen on a new socket to get the error number, which failureOf turns into
// a kind and the system's text. The socket is closed before the result is returned. When the
// second attempt succeeds the kind is NOT_FOUND_AGAIN and the text stays empty.
ListenFailure failureOf(int error) {
  ListenFailure failure;
  failure.text = std::strerror(error);
  switch (error) {
  case EADDRINUSE: failure.kind = ListenFailure::IN_USE; break;
  case EACCES:
  case EPERM: failure.kind = ListenFailure::NO_PERMISSION; break;
  case EADDRNOTAVAIL:
  case EAFNOSUPPORT: failure.kind = ListenFailure::ADDRESS_MISSING; break;
  default: failure.kind = ListenFailure::OTHER; break;
  }
  return failure;
}

}  // namespace

ListenFailure findListenFailure(uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return failureOf(errno);
  const int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  int error = 0;
  // listen is tried only after bind succeeded; errno is saved at once because close may change it.
  if (bind(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
      listen(s, SOMAXCONN) != 0)
    error = errno;
  close(s);
  if (error) return failureOf(error);
  ListenFailure none;
  none.kind = ListenFailure::NOT_FOUND_AGAIN;
  return none;
}
