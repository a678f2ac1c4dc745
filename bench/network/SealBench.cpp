// Cost of the closed group's cryptography, without sockets:
//  - BM_SealAndOpen/N: one record carrying N bytes sealed by one side and
//    opened by the other, at the frame sizes the layer sends: a heartbeat
//    (5 bytes), one position transaction in its own frame, a small batch,
//    and the batch frames the layer cuts at 256 KiB, up to 1 MiB.
//    Bytes/s counts the frame bytes; frames/s the records.
//  - BM_KeyedHandshake: both sides of one connection's handshake, from the
//    hellos to the two channels (X25519 and the proofs).
//  - BM_StretchKey: deriving the group key from a key file once at start
//    (Argon2id), the price of a passphrase.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "GroupKey.h"
#include "secure/KeyedHandshake.h"
#include "secure/SecureChannel.h"
#include "wire/Wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

// About one position write in a SUBMIT frame of its own: header, count,
// length, callback name, write count, container, three path steps, field
// name, vector.
constexpr int64_t kPositionFrame = 40;

std::shared_ptr<const vnet::GroupKey> benchKey() {
  static const auto key = [] {
    const std::string material = "benchmark key";
    return vnet::GroupKey::fromMaterial(
        reinterpret_cast<const uint8_t *>(material.data()), material.size());
  }();
  return key;
}

void BM_SealAndOpen(benchmark::State &state) {
  if (!vnet::cryptoReady()) {
    state.SkipWithError("libsodium cannot run here");
    return;
  }
  uint8_t one[vnet::kSealKeySize], two[vnet::kSealKeySize];
  randombytes_buf(one, sizeof one);
  randombytes_buf(two, sizeof two);
  vnet::SecureChannel sender(one, two), receiver(two, one);
  const Bytes frame(size_t(state.range(0)), 0x5a);
  Bytes wire;
  wire.reserve(frame.size() + vnet::kSealOverhead);
  size_t opened = 0;
  for (auto _ : state) {
    wire.clear();
    sender.seal(frame.data(), frame.size(), wire);
    receiver.feed(wire.data(), wire.size(),
                  [&](const uint8_t *, size_t n) { opened += n; });
  }
  if (opened != frame.size() * size_t(state.iterations()))
    state.SkipWithError("a record did not open");
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetItemsProcessed(state.iterations());
  state.counters["overhead%"] =
      100.0 * double(vnet::kSealOverhead) / double(state.range(0));
}
BENCHMARK(BM_SealAndOpen)
    ->Arg(int64_t(vnet::kFrameHeaderSize))
    ->Arg(kPositionFrame)
    ->Arg(4 << 10)
    ->Arg(int64_t(vnet::kBatchFrameTarget))
    ->Arg(1 << 20);

void BM_KeyedHandshake(benchmark::State &state) {
  const auto key = benchKey();
  if (!key) {
    state.SkipWithError("no key");
    return;
  }
  for (auto _ : state) {
    vnet::KeyedHandshake a(vnet::KeyedHandshake::INITIATOR, key);
    vnet::KeyedHandshake b(vnet::KeyedHandshake::RESPONDER, key);
    const Bytes helloA = a.start();
    b.start();
    const Bytes helloB = b.receive(helloA.data(), helloA.size()).reply;
    const Bytes proofA = a.receive(helloB.data(), helloB.size()).reply;
    const Bytes proofB = b.receive(proofA.data(), proofA.size()).reply;
    a.receive(proofB.data(), proofB.size());
    auto channelA = a.takeChannel();
    auto channelB = b.takeChannel();
    if (!channelA || !channelB) state.SkipWithError("handshake failed");
    benchmark::DoNotOptimize(channelA.get());
  }
}
BENCHMARK(BM_KeyedHandshake)->Unit(benchmark::kMicrosecond);

void BM_StretchKey(benchmark::State &state) {
  const std::string material = "a passphrase in a key file";
  for (auto _ : state) {
    auto key = vnet::GroupKey::fromMaterial(
        reinterpret_cast<const uint8_t *>(material.data()), material.size());
    if (!key) state.SkipWithError("no key");
    benchmark::DoNotOptimize(key.get());
  }
}
BENCHMARK(BM_StretchKey)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
