// The frame codec over the runtime's in-memory pipe, the stream the client's link runs
// it on: tasks on both ends, a clean end, a cut inside a payload, cancellation.

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <chrono>
#include <initializer_list>
#include <thread>

#include "client/core/runtime/duplex_pipe.hpp"
#include "client/core/runtime/runtime.hpp"
#include "server/vnc-multiplex/mux_frame.hpp"
#include "server/vnc-multiplex/mux_frame_async.hpp"

namespace qm::mux {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using ReadResult = Result<std::optional<MuxFrame>, ChannelError>;

Bytes header(std::uint8_t version, std::uint8_t ch, std::uint32_t len) {
  auto h = encode_mux_header(version, ch, len);
  return Bytes(h.begin(), h.end());
}

Bytes filled(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + seed);
  return b;
}

std::string text_of(const ReadResult& r) { return r.ok() ? std::string() : r.error().to_string(); }

// Frames through the runtime's pipe: a writer task and a reader task, then the writer's
// end closes; a cut inside a payload reads as early eof.
TEST(MuxOverPipe, FramesCrossThePipeAndEndCleanly) {
  rt::Runtime runtime;
  auto h = runtime.handle();
  auto pipe = rt::make_duplex_pipe(rt::executor_of(h));
  auto& a = pipe.first;
  auto& b = pipe.second;
  const std::vector<MuxFrame> frames = {{1, 0, {}}, {1, 1, filled(100000, 1)}, {1, 9, {'h', 'i'}}, {1, 200, filled(1 << 20, 4)}};
  auto writer = rt::spawn(h, [&]() -> rt::Task<bool> {
    for (const auto& f : frames) {
      if (!(co_await write_mux_frame(a, f))) co_return false;
    }
    a.close();
    co_return true;
  });
  auto reader = rt::spawn(h, [&]() -> rt::Task<std::vector<MuxFrame>> {
    std::vector<MuxFrame> got;
    for (;;) {
      auto r = co_await read_mux_frame(b);
      EXPECT_TRUE(r.ok()) << text_of(r);
      if (!r || !r.value()) break;
      got.push_back(std::move(*r.value()));
    }
    co_return got;
  });
  EXPECT_EQ(writer.blocking_join().value, true);
  EXPECT_EQ(*reader.blocking_join().value, frames);
}

TEST(MuxOverPipe, CutInsideAPayloadIsEarlyEof) {
  rt::Runtime runtime;
  auto h = runtime.handle();
  auto pipe = rt::make_duplex_pipe(rt::executor_of(h));
  auto& a = pipe.first;
  auto& b = pipe.second;
  auto reader = rt::spawn(h, [&]() -> rt::Task<std::string> { co_return text_of(co_await read_mux_frame(b)); });
  auto writer = rt::spawn(h, [&]() -> rt::Task<void> {
    Bytes partial = header(1, 1, 100);
    const Bytes body = filled(40);
    partial.insert(partial.end(), body.begin(), body.end());
    co_await asio::async_write(a, asio::buffer(partial), asio::use_awaitable);
    a.close();
  });
  EXPECT_TRUE(writer.blocking_join().finished());
  EXPECT_EQ(reader.blocking_join().value, "I/O: early eof");
}

// Cancelling the reading task ends it as cancelled; a read aborted because the stream
// was closed under it is an ordinary I/O error.
TEST(MuxOverPipe, CancellationIsThrownButAClosedStreamIsAnError) {
  rt::Runtime runtime;
  auto h = runtime.handle();
  auto pipe = rt::make_duplex_pipe(rt::executor_of(h));
  auto& a = pipe.first;
  auto read_task = [&]() -> rt::Task<std::string> { co_return text_of(co_await read_mux_frame(a)); };

  auto cancelled = rt::spawn(h, read_task);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  cancelled.abort();
  EXPECT_TRUE(cancelled.blocking_join().cancelled());

  auto closed = rt::spawn(h, read_task);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  a.close();
  auto r = closed.blocking_join();
  ASSERT_TRUE(r.finished());
  // operation_aborted if the read was parked, bad_descriptor if it came after the close.
  EXPECT_EQ(r.value->rfind("I/O: ", 0), 0u) << *r.value;
}

}  // namespace
}  // namespace qm::mux
