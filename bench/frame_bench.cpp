// Throughput of one large frame: written and read over loopback TCP, and
// encoded and decoded in memory; beside them the limits of the machine (a
// plain loopback copy, one SHA-256 pass) measured in the same run.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "core/crypto/sha256.h"
#include "core/protocol/frame.h"
#include "core/protocol/frame_stream.h"

namespace {

qf::proto::Frame big_clip(size_t size) {
  qf::msg::Clip clip;
  clip.from = {"0f0e2f6c-51a5-4a4c-9a0c-6a3a1f0b6d11", "desk", "linux", ""};
  clip.meta.id = "11111111-2222-4333-8444-555555555555";
  qf::crypto::Bytes payload(size, 0x5a);
  clip.meta.sha256 = qf::crypto::sha256_hex(payload);
  return {clip, std::move(payload)};
}

// Two ends of one loopback TCP connection, run on one thread.
struct LoopbackPair {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  asio::ip::tcp::socket a{io}, b{io};
  qf::proto::AsioByteStream<asio::ip::tcp::socket> sa{a}, sb{b};
  LoopbackPair() {
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
  }
};

// Per iteration one `write` on one end and one `read` on the other, run to
// their end; `read` answers whether the bytes arrived whole.
template <class Write, class Read>
void run_transfers(benchmark::State& state, size_t size, Write write, Read read) {
  LoopbackPair link;
  for (auto _ : state) {
    bool ok = false;
    asio::co_spawn(link.io, write(link.sa), asio::detached);
    asio::co_spawn(link.io, [&]() -> asio::awaitable<void> { ok = co_await read(link.sb); }, asio::detached);
    link.io.restart();
    link.io.run();
    if (!ok) state.SkipWithError("the bytes did not arrive");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_FrameOverLoopbackTcp(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const qf::proto::Frame frame = big_clip(size);
  run_transfers(
      state, size, [&](qf::proto::ByteStream& s) { return qf::proto::write_frame(s, frame); },
      [](qf::proto::ByteStream& s) -> asio::awaitable<bool> {
        co_return static_cast<bool>(co_await qf::proto::read_frame(s));
      });
}
BENCHMARK(BM_FrameOverLoopbackTcp)->Arg(50 << 20)->Unit(benchmark::kMillisecond);

// Encoded into one buffer, then decoded where it lies, as an envelope's or
// a relayed frame's inner frame is.
void BM_FrameInMemory(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const qf::proto::Frame frame = big_clip(size);
  for (auto _ : state) {
    auto bytes = qf::proto::encode_frame(frame);
    qf::proto::Payload held(std::move(*bytes));
    auto back = qf::proto::decode_frame_in_place(held);
    if (!back) state.SkipWithError("the frame did not decode");
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_FrameInMemory)->Arg(50 << 20)->Unit(benchmark::kMillisecond);

// The physical limits the frame figures are read against, measured in the
// same run: the same bytes copied over loopback TCP with nothing else done
// to them, and one SHA-256 pass over them (each side of a frame makes one).
void BM_PlainLoopbackTcp(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const qf::crypto::Bytes out(size, 0x5a);
  qf::crypto::Bytes in(size);
  run_transfers(
      state, size, [&](qf::proto::ByteStream& s) { return qf::proto::write_all(s, out); },
      [&](qf::proto::ByteStream& s) -> asio::awaitable<bool> {
        co_return static_cast<bool>(co_await qf::proto::read_exact(s, in));
      });
}
BENCHMARK(BM_PlainLoopbackTcp)->Arg(50 << 20)->Unit(benchmark::kMillisecond);

void BM_Sha256(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const qf::crypto::Bytes data(size, 0x5a);
  for (auto _ : state) {
    auto digest = qf::crypto::sha256(data);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_Sha256)->Arg(50 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
