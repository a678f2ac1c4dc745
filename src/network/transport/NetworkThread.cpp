// The network thread: it owns the io_context and runs it until the layer
// stops; an exception that escapes a handler is printed and the loop goes on.
#include "transport/NetworkThread.h"

#include <cstdio>
#include <future>

namespace vnet {

NetworkThread::NetworkThread()
    : work(asio::make_work_guard(context)), thread([this] {
        for (;;) {
          try {
            context.run();
            return;
          } catch (const std::exception &e) {
            std::printf("Network thread: %s.\n", e.what());
          }
        }
      }) {}

NetworkThread::~NetworkThread() { stop(); }

void NetworkThread::post(std::function<void()> fn) {
  asio::post(context, std::move(fn));
}

void NetworkThread::call(const std::function<void()> &fn) {
  if (onThread() || !thread.joinable()) {
    fn();
    return;
  }
  std::promise<void> done;
  asio::post(context, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

void NetworkThread::stop() {
  if (!thread.joinable()) return;
  work.reset();
  context.stop();
  if (onThread()) thread.detach();
  else thread.join();
}

}  // namespace vnet
