// The relay's thread: poll, accept, forward.
#include "ByteRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A single background thread takes one connection at a time, opens a matching one to the target
// port and passes bytes both ways until both directions have ended. The caller's thread shares the
// record, the corruption setting and firstDone with it under the mutex, and grown announces new
// bytes. One byte in the wake pipe ends both loops, because nobody reads it and it stays visible
// to every later poll.
constexpr int kPollMs = 50;

bool sendAll(int fd, const uint8_t *data, size_t size) {
  while (size > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would kill the test process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

}  // namespace

int connectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
    return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

ByteRelay::ByteRelay(uint16_t target) : targetPort(target) {
  if (::pipe(wakeFds) != 0) return;
  listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, so bind picks a free one and getsockname writes it back into a.
  socklen_t length = sizeof a;
  if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      ::listen(listenFd, 4) != 0 ||
      ::getsockname(listenFd, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
    if (listenFd >= 0) ::close(listenFd);
    listenFd = -1;
    return;
  }
  listenPort = ntohs(a.sin_port);
  // Started last, so run() can read listenFd and the wake pipe without the lock.
  thread = std::thread([this] { run(); });
}

ByteRelay::~ByteRelay() {
  if (wakeFds[1] >= 0) {
    const char stop = 0;
    (void)::write(wakeFds[1], &stop, 1);
  }
  // Join before closing, or the thread could still poll descriptors that are already closed.
  if (thread.joinable()) thread.join();
  for (int fd : {listenFd, wakeFds[0], wakeFds[1]})
    if (fd >= 0) ::close(fd);
}

void ByteRelay::corrupt(Direction direction, uint64_t offset, uint8_t mask) {
  std::lock_guard<std::mutex> lock(mutex);
  haveCorruption = true;
  corruptDirection = direction;
  corruptOffset = offset;
  corruptMask = mask;
}

std::vector<uint8_t> ByteRelay::recorded(Direction direction) const {
  std::lock_guard<std::mutex> lock(mutex);
  return record[direction];
}

bool ByteRelay::waitForBytes(Direction direction, size_t count,
                             std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex);
  return grown.wait_for(lock, limit,
                        [&] { return record[direction].size() >= count; });
}

void ByteRelay::run() {
  for (;;) {
    pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFds[0], POLLIN, 0}};
    if (::poll(p, 2, kPollMs) < 0) continue;
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int target = connectLoopback(targetPort);
    if (target >= 0) relay(client, target);
    ::close(client);
    if (target >= 0) ::close(target);
    std::lock_guard<std::mutex> lock(mutex);
    // Later connections are still relayed and corrupted, but no longer recorded.
    firstDone = true;
  }
}

void ByteRelay::relay(int client, int target) {
  const int fds[2] = {client, target};  // indexed by the side bytes come from
  uint64_t passed[2] = {0, 0};
  bool open[2] = {true, true};
  uint8_t buffer[16384];
  while (open[0] || open[1]) {
    // poll skips a negative descriptor, so a direction that has ended no longer wakes the loop.
    pollfd p[3] = {{open[0] ? client : -1, POLLIN, 0},
                   {open[1] ? target : -1, POLLIN, 0},
                   {wakeFds[0], POLLIN, 0}};
    if (::poll(p, 3, kPollMs) < 0) continue;
    if (p[2].revents) return;
    for (int from = 0; from < 2; ++from) {
      if (!p[from].revents) continue;
      const int to = 1 - from;
      const Direction direction = from == 0 ? TO_TARGET : FROM_TARGET;
      const ssize_t n = ::recv(fds[from], buffer, sizeof buffer, 0);
      if (n <= 0) {
        // Only this direction ends: the end of stream is passed on as a half-close while the other
        // side may still send.
        open[from] = false;
        ::shutdown(fds[to], SHUT_WR);
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!firstDone)
          record[direction].insert(record[direction].end(), buffer, buffer + n);
        // The offset counts from the connection's start. With 100 bytes passed and 50 just read,
        // offset 120 flips buffer[20].
        if (haveCorruption && corruptDirection == direction &&
            corruptOffset >= passed[from] && corruptOffset < passed[from] + uint64_t(n))
          buffer[corruptOffset - passed[from]] ^= corruptMask;
      }
      grown.notify_all();
      passed[from] += uint64_t(n);
      if (!sendAll(fds[to], buffer, size_t(n))) open[from] = false;
    }
  }
}
