// The recorder's two sides (Recorder.h).
#include "Recorder.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace vrec {

Recorder::~Recorder() { close(); }

bool Recorder::open(const std::string &path, const Header &header, std::string &error) {
  // A file that reaches the process's size limit fails its write with
  // EFBIG, as a full disk fails with ENOSPC; the signal would end the
  // program instead.
  signal(SIGXFSZ, SIG_IGN);
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  const std::vector<uint8_t> head = encodeHeader(header);
  if (!writeAll(head.data(), head.size(), error)) {
    ::close(fd);
    fd = -1;
    return false;
  }
  written = head.size();
  opened = true;
  writer = std::thread(&Recorder::writerLoop, this);
  return true;
}

void Recorder::addTick(const Tick &tick, double now) {
  if (!isRecording()) return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!failed.empty()) {
      stopped = true;
      return;
    }
  }
  if (records == 0) {
    firstTick = tick.index;
    chunkStarted = now;
  }
  appendTick(payload, tick);
  records += tick.visible.empty() ? 1 : 2;
  if (payload.size() >= CHUNK_BYTES || now - chunkStarted >= CHUNK_SECONDS ||
      now < chunkStarted)
    seal();
}

void Recorder::seal() {
  if (records == 0) return;
  std::vector<uint8_t> head = encodeChunkHeader(payload, records, firstTick);
  std::vector<uint8_t> body;
  body.swap(payload);
  // The next chunk's room at once, so that ticks do not grow it step by step.
  payload.reserve(body.size() + body.size() / 4);
  records = 0;
  const size_t size = head.size() + body.size();
  std::lock_guard<std::mutex> lock(mutex);
  if (waitingBytes + size > MOST_WAITING) {
    if (failed.empty())
      failed = "the disk does not keep up (" + std::to_string(waitingBytes >> 20) +
               " MiB waiting)";
    stopped = true;
    return;
  }
  waitingBytes += size;
  waiting.emplace_back(std::move(head), std::move(body));
  wake.notify_one();
}

void Recorder::writerLoop() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    wake.wait(lock, [this] { return ending || !waiting.empty(); });
    if (waiting.empty() && ending) return;
    const std::pair<std::vector<uint8_t>, std::vector<uint8_t>> chunk =
        std::move(waiting.front());
    waiting.pop_front();
    const size_t size = chunk.first.size() + chunk.second.size();
    lock.unlock();
    std::string error;
    bool ok = writeAll(chunk.first.data(), chunk.first.size(), error) &&
              writeAll(chunk.second.data(), chunk.second.size(), error);
    // Synced, a chunk outlives a crash of the machine too. A file that
    // cannot be synced (a pipe) is only written.
    if (ok && ::fdatasync(fd) != 0 && errno != EINVAL && errno != EROFS) {
      ok = false;
      error = std::strerror(errno);
    }
    lock.lock();
    waitingBytes -= size;
    if (ok) {
      written += size;
    } else {
      if (failed.empty()) failed = error;
      // Nothing after a failed chunk: the file ends where it went wrong.
      waiting.clear();
      waitingBytes = 0;
      ending = true;
    }
  }
}

bool Recorder::writeAll(const uint8_t *data, size_t size, std::string &error) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      return false;
    }
    data += n;
    size -= size_t(n);
  }
  return true;
}

std::string Recorder::close() {
  if (!opened) return "";
  if (!stopped) seal();
  {
    std::lock_guard<std::mutex> lock(mutex);
    ending = true;
  }
  wake.notify_one();
  if (writer.joinable()) writer.join();
  if (fd >= 0) ::close(fd);
  fd = -1;
  opened = false;
  stopped = true;
  std::lock_guard<std::mutex> lock(mutex);
  return failed;
}

std::string Recorder::failure() {
  std::lock_guard<std::mutex> lock(mutex);
  return failed;
}

uint64_t Recorder::bytesWritten() {
  std::lock_guard<std::mutex> lock(mutex);
  return written;
}

}  // namespace vrec
