// The session tasks over the in-memory pipe, with the test playing the RFB server on
// the other end: the handshake bytes and its failures, the bounded request scheme, the
// writer's messages, cut text both ways, the queues' drop rules, and how the reader and
// the writer end.

#include "client/core/rfb/rfb_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>

#include <atomic>
#include <cstdlib>

#include "client/core/runtime/tests/support/rt_test_util.hpp"
#include "client/core/testing/rfb_bytes.hpp"

namespace qm::rfb {
namespace {

using namespace qm::rfb::testing;  // NOLINT
using qm::rt::testing::eventually;
namespace asio = boost::asio;

// The server's side of the pipe, driven from the test thread.
class ServerEnd {
 public:
  ServerEnd(rt::RuntimeHandle rt, rt::DuplexPipeEnd end) : rt_(std::move(rt)), end_(std::move(end)) {}

  void write(const Bytes& b) {
    auto r = rt::testing::run_fn(rt_, [this, b]() -> rt::Task<bool> {
      auto [ec, n] = co_await asio::async_write(end_, asio::buffer(b), asio::as_tuple(asio::use_awaitable));
      co_return !ec && n == b.size();
    });
    ASSERT_TRUE(r.finished() && *r.value) << "server write failed";
  }

  // Exactly n bytes, or what arrived before the end of the stream.
  Bytes read(std::size_t n) {
    auto r = rt::testing::run_fn(rt_, [this, n]() -> rt::Task<Bytes> {
      Bytes b(n);
      auto [ec, got] = co_await asio::async_read(end_, asio::buffer(b), asio::as_tuple(asio::use_awaitable));
      b.resize(got);
      co_return b;
    });
    return r.finished() ? *r.value : Bytes{};
  }

  // True once the client's end is closed: after whatever it still had sent, reads give
  // end of file.
  bool reads_eof() {
    auto r = rt::testing::run_fn(rt_, [this]() -> rt::Task<bool> {
      for (;;) {
        std::uint8_t b[256];
        auto [ec, n] = co_await end_.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return ec == asio::error::eof;
      }
    });
    return r.finished() && *r.value;
  }

  void close() { end_.close(); }
  // The client reads end of file after what was sent; this end can still read.
  void shutdown_send() { end_.shutdown_send(); }

 private:
  rt::RuntimeHandle rt_;
  rt::DuplexPipeEnd end_;
};

Bytes server_init(std::uint16_t w, std::uint16_t h, const std::string& name) {
  return u16(w) + u16(h) + Bytes{32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0} +
         u32(static_cast<std::uint32_t>(name.size())) + text(name);
}

Bytes request(bool incremental, std::uint16_t w, std::uint16_t h) {
  return Bytes{3, static_cast<std::uint8_t>(incremental ? 1 : 0), 0, 0, 0, 0} + u16(w) + u16(h);
}

class RfbSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::capture_to_memory(true);
    auto [client, server] = rt::make_duplex_pipe(rt::executor_of(runtime_.handle()));
    client_end_ = std::move(client);
    server_.emplace(runtime_.handle(), std::move(server));
  }
  void TearDown() override {
    start_.reset();
    runtime_.shutdown();
    log::capture_to_memory(false);
  }

  // Starts the client and runs the server's half of a normal handshake; returns the
  // client's bytes up to and including SetEncodings.
  Bytes handshake(std::uint16_t w, std::uint16_t h, std::uint32_t cap) {
    spawn_client(cap);
    server_->write(text("RFB 003.008\n"));
    Bytes got = server_->read(12);
    server_->write(Bytes{2, 2, 1});
    got = got + server_->read(1);
    server_->write(u32(0));
    got = got + server_->read(1);
    server_->write(server_init(w, h, "desk"));
    got = got + server_->read(encode_set_pixel_format().size() + encode_set_encodings().size());
    auto r = client_.blocking_join_for(rt::testing::kHangGuard);
    EXPECT_TRUE(r && r->finished()) << (r ? r->panic : std::string("hang"));
    if (r && r->value && r->value->ok()) start_.emplace(std::move(r->value->value()));
    return got;
  }

  void spawn_client(std::optional<std::uint32_t> cap) {
    client_ = rt::spawn(runtime_.handle(),
                        start_rfb_session(runtime_.handle(), std::move(client_end_), RfbSessionOptions{cap}), "client");
  }

  const RfbSessionHandle& handle() { return start_->handle; }

  std::array<std::uint8_t, 4> pixel(unsigned x, unsigned y) {
    std::lock_guard<std::mutex> lk(handle().framebuffer->mutex);
    const Framebuffer& fb = handle().framebuffer->fb;
    const std::uint8_t* p = fb.pixels().data() + (std::size_t{y} * fb.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
  }

  rt::Runtime runtime_;
  rt::DuplexPipeEnd client_end_;
  std::optional<ServerEnd> server_;
  rt::JoinHandle<Result<RfbSessionStart, RfbSessionError>> client_;
  std::optional<RfbSessionStart> start_;
};

TEST_F(RfbSessionTest, HandshakeBytesThenFullAndIncrementalRequestsUpToTheCap) {
  const Bytes got = handshake(800, 600, 2);
  const auto pf = encode_set_pixel_format();
  const auto enc = encode_set_encodings();
  const Bytes expected = text("RFB 003.008\n") + Bytes{1, 1} + Bytes(pf.begin(), pf.end()) + Bytes(enc.begin(), enc.end());
  EXPECT_EQ(got, expected);
  ASSERT_TRUE(start_.has_value());
  EXPECT_EQ(handle().server.name, "desk");
  EXPECT_EQ(handle().server.width, 800);
  EXPECT_EQ(handle().stats->inflight_cap.load(), 2u);
  {
    std::lock_guard<std::mutex> lk(handle().framebuffer->mutex);
    EXPECT_EQ(handle().framebuffer->fb.width, 800u);
    EXPECT_EQ(handle().framebuffer->fb.dirty, (std::vector<DirtyRect>{{0, 0, 800, 600}}));
  }
  EXPECT_EQ(server_->read(20), request(false, 800, 600) + request(true, 800, 600));
  EXPECT_TRUE(eventually([&] { return handle().stats->in_flight.load() == 2; }));

  int logged = 0;
  for (const auto& line : log::captured_lines()) {
    if (line.find("RFB bounded scheduler active cap=2") != std::string::npos &&
        line.find("quillmarsh_client_core::rfb_session") != std::string::npos) {
      ++logged;
    }
  }
  EXPECT_EQ(logged, 1);
}

TEST_F(RfbSessionTest, OlderServerVersionsGetA38Answer) {
  spawn_client(1);
  server_->write(text("RFB 003.003\n"));
  EXPECT_EQ(server_->read(12), text("RFB 003.008\n"));
}

TEST_F(RfbSessionTest, CapFromTheEnvironment) {
  ::setenv("QUILLMARSH_RFB_MAX_INFLIGHT", " 5 ", 1);
  spawn_client(std::nullopt);
  server_->write(text("RFB 003.008\n") + Bytes{1, 1} + u32(0) + server_init(10, 10, ""));
  (void)server_->read(12 + 1 + 1 + encode_set_pixel_format().size() + encode_set_encodings().size());
  ::unsetenv("QUILLMARSH_RFB_MAX_INFLIGHT");
  Bytes expected = request(false, 10, 10);
  for (int i = 0; i < 4; ++i) expected = expected + request(true, 10, 10);
  EXPECT_EQ(server_->read(50), expected);
}

TEST(RfbSessionStartUp, HandshakeFailuresEndItWithTheirTexts) {
  struct Case {
    const char* name;
    Bytes server;
    std::string error;
  };
  const Bytes ok_start = text("RFB 003.008\n") + Bytes{1, 1} + u32(0);
  Bytes cut_name = ok_start + server_init(8, 8, "abc");
  cut_name.pop_back();
  const std::vector<Case> cases = {
      {"banner", text("SSH-2.0-Open"), "protocol: unexpected banner: SSH-2.0-Open"},
      {"no None", text("RFB 003.008\n") + Bytes{2, 2, 16},
       "protocol: server doesn't offer security type None \u2014 not supported in v0.1"},
      {"no types", text("RFB 003.008\n") + Bytes{0} + u32(4) + text("busy"), "server reason: busy"},
      {"refused", text("RFB 003.008\n") + Bytes{1, 1} + u32(1) + u32(6) + text("denied"), "server reason: denied"},
      {"end in banner", text("RFB 00"), "I/O: early eof"},
      {"end in security count", text("RFB 003.008\n"), "I/O: unexpected end of file"},
      {"end in server init size", ok_start + Bytes{0x03}, "I/O: unexpected end of file"},
      {"end in pixel format", ok_start + u16(8) + u16(8) + Bytes{32, 24}, "I/O: early eof"},
      {"end in name", cut_name, "I/O: early eof"},
      {"framebuffer too large", ok_start + server_init(20000, 10, ""),
       "protocol: framebuffer 20000x10 exceeds 16384x16384 cap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime;
    auto [client, server_end] = rt::make_duplex_pipe(rt::executor_of(runtime.handle()));
    ServerEnd server(runtime.handle(), std::move(server_end));
    auto task = rt::spawn(runtime.handle(), start_rfb_session(runtime.handle(), std::move(client)), "client");
    server.write(c.server);
    server.shutdown_send();
    auto r = task.blocking_join_for(rt::testing::kHangGuard);
    ASSERT_TRUE(r && r->finished() && r->value);
    ASSERT_FALSE(r->value->ok());
    EXPECT_EQ(r->value->error().display(), c.error);
    // The client's end was closed: nothing runs on it.
    EXPECT_TRUE(server.reads_eof());
  }
}

TEST_F(RfbSessionTest, UpdatesAreDrawnAndEachAnswerRefillsOneRequest) {
  handshake(64, 48, 2);
  ASSERT_TRUE(start_.has_value());
  EXPECT_EQ(server_->read(20), request(false, 64, 48) + request(true, 64, 48));

  server_->write(update_header(1) + raw_rect(2, 3, 4, 5, 0x10, 0x20, 0x30));
  EXPECT_EQ(server_->read(10), request(true, 64, 48));
  EXPECT_EQ(pixel(2, 3), (std::array<std::uint8_t, 4>{0x10, 0x20, 0x30, 0xFF}));
  EXPECT_EQ(pixel(5, 7), (std::array<std::uint8_t, 4>{0x10, 0x20, 0x30, 0xFF}));
  EXPECT_EQ(pixel(6, 7), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(handle().stats->frames.load(), 1u);

  // An empty update counts as a frame and as one answer.
  server_->write(update_header(0));
  EXPECT_EQ(server_->read(10), request(true, 64, 48));
  EXPECT_TRUE(eventually([&] { return handle().stats->frames.load() == 2; }));

  // A ZRLE rectangle through the session's one inflater.
  SyncDeflater z;
  server_->write(update_header(1) + zrle_rect(60, 40, 4, 8, z.chunk(Bytes{1, 0x01, 0x02, 0x03})));
  EXPECT_EQ(server_->read(10), request(true, 64, 48));
  EXPECT_EQ(pixel(63, 47), (std::array<std::uint8_t, 4>{0x01, 0x02, 0x03, 0xFF}));

  // A resize alone: the buffer is new and black, the next request is a full one of the
  // new size, and frames is unchanged.
  server_->write(update_header(1) + rect_header(0, 0, 100, 90, -223));
  EXPECT_EQ(server_->read(10), request(false, 100, 90));
  {
    std::lock_guard<std::mutex> lk(handle().framebuffer->mutex);
    EXPECT_EQ(handle().framebuffer->fb.width, 100u);
    EXPECT_EQ(handle().framebuffer->fb.height, 90u);
    EXPECT_TRUE(std::ranges::all_of(handle().framebuffer->fb.pixels(), [](std::uint8_t b) { return b == 0; }));
  }
  EXPECT_EQ(handle().stats->frames.load(), 3u);
  server_->write(update_header(0));
  EXPECT_EQ(server_->read(10), request(true, 100, 90));

  // A resize that comes with pixels: the pixels land in the new size.
  server_->write(update_header(2) + rect_header(0, 0, 120, 100, -223) + raw_rect(110, 95, 10, 5, 1, 2, 3));
  EXPECT_EQ(server_->read(10), request(false, 120, 100));
  EXPECT_EQ(pixel(119, 99), (std::array<std::uint8_t, 4>{1, 2, 3, 0xFF}));
  EXPECT_EQ(handle().stats->in_flight.load(), 2u);

  // A Bell changes nothing.
  server_->write(u8(2) + update_header(0));
  EXPECT_EQ(server_->read(10), request(true, 120, 100));
}

// A server that takes SetDesktopSize says so with an ExtendedDesktopSize rectangle of its
// size, in an update of no pixels that uses up the full request (as Xvnc answers each
// one, keeping the picture for the next request): from then on the handle says the server
// takes sizes, and the size it has is no resize, so the next request is incremental. A
// size in force is applied as a DesktopSize is, a refusal changes nothing, and each reply
// is in the debug log with why it came and its outcome.
TEST_F(RfbSessionTest, ExtendedDesktopSizeRepliesResizeOnlyWhenTheSizeIsInForce) {
  log::set_filter(*log::Filter::parse("debug"));
  handshake(64, 48, 1);
  ASSERT_TRUE(start_.has_value());
  EXPECT_EQ(server_->read(10), request(false, 64, 48));
  const auto fb_size = [&] {
    std::lock_guard<std::mutex> lk(handle().framebuffer->mutex);
    return std::pair{handle().framebuffer->fb.width, handle().framebuffer->fb.height};
  };
  EXPECT_FALSE(handle().takes_desktop_size());
  server_->write(update_header(2) + rect_header(0, 0, 0, 0, -239) + extended_size(0, 0, 64, 48, 1));
  EXPECT_EQ(server_->read(10), request(true, 64, 48));
  EXPECT_TRUE(handle().takes_desktop_size());

  // Refused (invalid screen layout): the size stays, and the update counts as an answer.
  handle().send_desktop_size(1600, 1000, {});
  EXPECT_EQ(server_->read(24).size(), 24u);
  server_->write(update_header(1) + extended_size(1, 3, 64, 48, 1));
  EXPECT_EQ(server_->read(10), request(true, 64, 48));
  EXPECT_EQ(fb_size(), (std::pair<std::uint32_t, std::uint32_t>{64, 48}));

  // Done: the new size, and a full update of it.
  server_->write(update_header(1) + extended_size(1, 0, 1600, 1000, 1));
  EXPECT_EQ(server_->read(10), request(false, 1600, 1000));
  EXPECT_EQ(fb_size(), (std::pair<std::uint32_t, std::uint32_t>{1600, 1000}));

  // The server's own change, with pixels of the new size after it.
  server_->write(update_header(2) + extended_size(0, 0, 800, 600, 2) + raw_rect(790, 590, 10, 10, 1, 2, 3));
  EXPECT_EQ(server_->read(10), request(false, 800, 600));
  EXPECT_EQ(pixel(799, 599), (std::array<std::uint8_t, 4>{1, 2, 3, 0xFF}));

  const auto lines = log::captured_lines();
  const auto logged = [&](const std::string& needle) {
    return std::ranges::any_of(lines, [&](const std::string& l) {
      return l.find("DEBUG quillmarsh_client_core::rfb_session: " + needle) != std::string::npos;
    });
  };
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) {
              return l.find("INFO quillmarsh_client_core::rfb_session: RFB server takes desktop sizes") != std::string::npos;
            }),
            1);
  EXPECT_TRUE(logged("RFB desktop size reply reason=0 status=0 width=64 height=48 screens=1"));
  EXPECT_TRUE(logged("RFB desktop size reply reason=1 status=3 width=64 height=48 screens=1"));
  EXPECT_TRUE(logged("RFB desktop size reply reason=1 status=0 width=1600 height=1000 screens=1"));
  EXPECT_TRUE(logged("RFB desktop size reply reason=0 status=0 width=800 height=600 screens=2"));
  log::set_filter(log::Filter::builtin());
}

// Xvnc, to a client that takes ExtendedDesktopSize, answers every full request with its
// layout alone and keeps the picture for the request after it. An update of the layout
// alone that answers a refresh must bring that request: the server holds no other one,
// and without it the picture stops for good.
TEST_F(RfbSessionTest, AnUpdateOfTheLayoutAloneBringsTheRequestItsPictureWaitsFor) {
  handshake(64, 48, 1);
  ASSERT_TRUE(start_.has_value());
  EXPECT_EQ(server_->read(10), request(false, 64, 48));
  server_->write(update_header(1) + extended_size(0, 0, 64, 48, 1));
  EXPECT_EQ(server_->read(10), request(true, 64, 48));
  server_->write(update_header(1) + raw_rect(0, 0, 64, 48, 1, 2, 3));
  EXPECT_EQ(server_->read(10), request(true, 64, 48));

  // The refresh and the request before it, answered together with the layout alone.
  handle().request_full_refresh();
  EXPECT_EQ(server_->read(10), request(false, 64, 48));
  server_->write(update_header(1) + extended_size(0, 0, 64, 48, 1));
  ASSERT_EQ(server_->read(10), request(true, 64, 48));
  // The picture the refresh asked for, then the session goes on at its cap.
  server_->write(update_header(1) + raw_rect(0, 0, 64, 48, 7, 8, 9));
  EXPECT_EQ(server_->read(10), request(true, 64, 48));
  EXPECT_EQ(pixel(63, 47), (std::array<std::uint8_t, 4>{7, 8, 9, 0xFF}));
  EXPECT_EQ(handle().stats->full_pictures_awaited.load(), 0u);
  server_->write(update_header(0));
  EXPECT_EQ(server_->read(10), request(true, 64, 48));
  EXPECT_EQ(handle().stats->in_flight.load(), 1u);
}

// The full pictures the session waits for: the first request's, each full refresh's and
// the one after a resize; an update covering the framebuffer answers one, others none.
TEST_F(RfbSessionTest, FullPicturesAreAwaitedUntilAnUpdateCoversTheFramebuffer) {
  handshake(64, 48, 2);
  ASSERT_TRUE(start_.has_value());
  const auto awaited = [&] { return handle().stats->full_pictures_awaited.load(); };
  EXPECT_EQ(server_->read(20), request(false, 64, 48) + request(true, 64, 48));
  EXPECT_EQ(awaited(), 1u);

  // An incremental answer first (a part of the screen), an empty one, then the picture.
  server_->write(update_header(1) + raw_rect(0, 0, 64, 47, 1, 2, 3));
  EXPECT_EQ(server_->read(10), request(true, 64, 48));
  server_->write(update_header(0));
  EXPECT_EQ(server_->read(10), request(true, 64, 48));
  EXPECT_EQ(awaited(), 1u);
  server_->write(update_header(2) + raw_rect(0, 0, 64, 24, 1, 2, 3) + raw_rect(0, 24, 64, 24, 4, 5, 6));
  EXPECT_EQ(server_->read(10), request(true, 64, 48));
  EXPECT_EQ(awaited(), 0u);

  // A refresh is awaited once queued; a second whole update finds nothing to answer.
  handle().request_full_refresh();
  EXPECT_EQ(awaited(), 1u);
  EXPECT_EQ(server_->read(10), request(false, 64, 48));
  for (int i = 0; i < 2; ++i) {
    server_->write(update_header(1) + raw_rect(0, 0, 64, 48, 7, 8, 9));
    EXPECT_EQ(server_->read(10), request(true, 64, 48));
    EXPECT_EQ(awaited(), 0u);
  }

  // A resize forgets the pictures of the old size and awaits the new size's.
  handle().request_full_refresh();
  EXPECT_EQ(server_->read(10), request(false, 64, 48));
  server_->write(update_header(1) + rect_header(0, 0, 32, 16, -223));
  EXPECT_EQ(server_->read(10), request(false, 32, 16));
  EXPECT_EQ(awaited(), 1u);
  server_->write(update_header(1) + raw_rect(0, 0, 32, 16, 1, 1, 1));
  EXPECT_EQ(server_->read(10), request(true, 32, 16));
  EXPECT_EQ(awaited(), 0u);
}

// A refresh answered while the desktop changes: the update that comes before its answer
// brings no request, so once it is answered the cap is outstanding again, not one more.
TEST_F(RfbSessionTest, AnAnsweredRefreshLeavesTheCapOutstanding) {
  handshake(64, 48, 2);
  ASSERT_TRUE(start_.has_value());
  EXPECT_EQ(server_->read(20), request(false, 64, 48) + request(true, 64, 48));
  server_->write(update_header(1) + raw_rect(0, 0, 64, 48, 1, 2, 3));
  EXPECT_EQ(server_->read(10), request(true, 64, 48));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    handle().request_full_refresh();
    EXPECT_EQ(server_->read(10), request(false, 64, 48));
    // The answers to the two incremental requests, then the refresh's: one request each
    // for the last two.
    server_->write(update_header(1) + raw_rect(0, 0, 8, 8, 4, 5, 6));
    server_->write(update_header(1) + raw_rect(8, 8, 8, 8, 4, 5, 6));
    EXPECT_EQ(server_->read(10), request(true, 64, 48));
    server_->write(update_header(1) + raw_rect(0, 0, 64, 48, 7, 8, 9));
    EXPECT_EQ(server_->read(10), request(true, 64, 48));
    // Nothing else came before this key.
    EXPECT_EQ(handle().stats->frames.load(), 4u + 3u * round);
    handle().send_key(0x61, true);
    EXPECT_EQ(server_->read(8), (Bytes{4, 1, 0, 0, 0, 0, 0, 0x61}));
  }
  EXPECT_EQ(handle().stats->in_flight.load(), 2u);
}

TEST_F(RfbSessionTest, EachDrawnChangeRunsTheChangeCallbackAfterThePixelsAreIn) {
  handshake(64, 48, 1);
  ASSERT_TRUE(start_.has_value());
  EXPECT_EQ(server_->read(10), request(false, 64, 48));
  std::atomic<int> calls{0};
  std::atomic<bool> drawn_first{true};
  set_change_callback(*handle().framebuffer, [&] {
    // Outside the lock, and only once the update is in the buffer.
    std::lock_guard<std::mutex> lk(handle().framebuffer->mutex);
    const Framebuffer& fb = handle().framebuffer->fb;
    if (calls.load() == 0 && fb.pixels()[(3 * fb.width + 2) * 4 + 3] != 0xFF) drawn_first.store(false);
    calls.fetch_add(1);
  });

  server_->write(update_header(1) + raw_rect(2, 3, 4, 5, 0x10, 0x20, 0x30));
  EXPECT_EQ(server_->read(10), request(true, 64, 48));
  EXPECT_TRUE(eventually([&] { return calls.load() == 1; }));
  EXPECT_TRUE(drawn_first.load());

  // A resize alone is a change too.
  server_->write(update_header(1) + rect_header(0, 0, 100, 90, -223));
  EXPECT_EQ(server_->read(10), request(false, 100, 90));
  EXPECT_TRUE(eventually([&] { return calls.load() == 2; }));

  // Removed: nothing is called any more.
  set_change_callback(*handle().framebuffer, {});
  server_->write(update_header(1) + raw_rect(0, 0, 1, 1, 1, 2, 3));
  EXPECT_EQ(server_->read(10), request(true, 100, 90));
  EXPECT_TRUE(eventually([&] { return handle().stats->frames.load() == 2; }));
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(RfbSessionTest, CapOneWaitsForEachAnswer) {
  handshake(16, 16, 1);
  EXPECT_EQ(server_->read(10), request(false, 16, 16));
  for (int i = 0; i < 3; ++i) {
    server_->write(update_header(0));
    EXPECT_EQ(server_->read(10), request(true, 16, 16));
    EXPECT_LE(handle().stats->in_flight.load(), 1u);
  }
}

TEST_F(RfbSessionTest, CommandsBecomeClientMessages) {
  handshake(1920, 1080, 1);
  (void)server_->read(10);
  handle().send_pointer(10, 20, 1);
  EXPECT_EQ(server_->read(6), (Bytes{0x05, 0x01, 0x00, 0x0A, 0x00, 0x14}));
  handle().send_key(0xFFE1, true);
  handle().send_key(0xFFE1, false);
  EXPECT_EQ(server_->read(16), (Bytes{4, 1, 0, 0, 0, 0, 0xFF, 0xE1, 4, 0, 0, 0, 0, 0, 0xFF, 0xE1}));
  handle().request_full_refresh();
  EXPECT_EQ(server_->read(10), (Bytes{0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x80, 0x04, 0x38}));
  handle().send_desktop_size(2560, 1440, {});
  EXPECT_EQ(server_->read(24), (Bytes{0xFB, 0, 0x0A, 0, 0x05, 0xA0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0x00, 0x05,
                                      0xA0, 0, 0, 0, 0}));
  handle().send_cut_text("a\u00E9\u20AC");
  EXPECT_EQ(server_->read(11), (Bytes{6, 0, 0, 0, 0, 0, 0, 3, 0x61, 0xE9, 0x3F}));
  EXPECT_EQ(handle().stats->dropped_inputs.load(), 0u);
}

// The session's end: what was queued before the finish goes out, the cut texts waiting
// too, then the server reads the end of the client's messages; nothing queued after it is
// written, and the reader reads on, asking for no more updates.
TEST_F(RfbSessionTest, FinishingWritesWhatCameBeforeThenEndsTheClientsMessages) {
  handshake(8, 8, 1);
  EXPECT_EQ(server_->read(10), request(false, 8, 8));
  handle().send_key(0xFFE3, false);
  handle().send_cut_text("x");
  ASSERT_TRUE(handle().finish_sending());
  handle().send_key(0x61, true);
  const Bytes key_up{4, 0, 0, 0, 0, 0, 0xFF, 0xE3};
  const Bytes cut = Bytes{6, 0, 0, 0} + u32(1) + text("x");
  const Bytes got = server_->read(key_up.size() + cut.size());
  // The writer takes its two queues in either order.
  EXPECT_TRUE(got == key_up + cut || got == cut + key_up) << ::testing::PrintToString(got);
  EXPECT_TRUE(server_->reads_eof());

  server_->write(update_header(1) + raw_rect(0, 0, 1, 1, 9, 9, 9));
  EXPECT_TRUE(eventually([&] { return pixel(0, 0)[3] == 0xFF; }));
  EXPECT_FALSE(start_->reader.is_finished());
}

TEST_F(RfbSessionTest, RefreshOfAnEmptyFramebufferAsksForOnePixel) {
  handshake(0, 0, 1);
  EXPECT_EQ(server_->read(10), request(false, 0, 0));
  handle().request_full_refresh();
  EXPECT_EQ(server_->read(10), request(false, 1, 1));
}

TEST_F(RfbSessionTest, ServerCutTextArrivesAsUtf8AndWaitsForItsConsumer) {
  handshake(8, 8, 1);
  (void)server_->read(10);
  // Ten texts before anyone takes the receiver: the first eight wait.
  for (int i = 0; i < 10; ++i) server_->write(cut_text_msg(Bytes{0x63, 0x61, 0x66, 0xE9, static_cast<std::uint8_t>('0' + i)}));
  server_->write(update_header(0));
  (void)server_->read(10);  // every text before the update has been handled

  auto rx = take_server_cut_text(handle());
  ASSERT_TRUE(rx.has_value());
  EXPECT_FALSE(take_server_cut_text(handle()).has_value());
  std::vector<std::string> texts;
  while (true) {
    auto r = rx->try_recv();
    if (!r.ok()) break;
    texts.push_back(r.value());
  }
  ASSERT_EQ(texts.size(), 8u);
  EXPECT_EQ(texts.front(), "caf\u00E90");
  EXPECT_EQ(texts.back(), "caf\u00E97");

  server_->write(cut_text_msg(text("next")));
  auto next = rx->blocking_recv_for(rt::testing::kHangGuard);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.value(), "next");
}

// The receive buffer grows for a large message, keeps its size through a run of large
// ones, and gives it back after a run of small ones.
TEST(RfbSessionBuffers, ReceiveBufferDoesNotStayAtItsPeak) {
  detail::InBuffer buf;
  auto fill = [&](std::size_t n) {
    auto room = buf.prepare(n);
    ASSERT_GE(room.size(), n);
    std::memset(room.data(), 7, n);
    buf.commit(n);
    EXPECT_EQ(buf.data()[n - 1], 7);
    buf.consume(n);
  };
  fill(std::size_t{8} << 20);
  for (int i = 0; i < 100; ++i) fill(std::size_t{3} << 20);
  EXPECT_GE(buf.capacity(), std::size_t{8} << 20);
  for (int i = 0; i < 64; ++i) fill(4096);
  EXPECT_LT(buf.capacity(), std::size_t{1} << 20);
  fill(std::size_t{2} << 20);  // and it grows again when needed
}

TEST(RfbSessionQueues, FullQueuesDropAndOnlyInputsAreCounted) {
  // The session's queues with nobody draining them, as when the writer cannot run.
  detail::SessionQueues q = detail::make_session_parts(ServerInit{"", {}, 10, 10}, 2);
  for (int i = 0; i < 257; ++i) q.handle.send_key(0x61, true);
  EXPECT_EQ(q.input_rx.size(), 256u);
  EXPECT_EQ(q.handle.stats->dropped_inputs.load(), 1u);
  for (int i = 0; i < 9; ++i) q.handle.send_cut_text("x");
  EXPECT_EQ(q.cut_text_rx.size(), 8u);
  EXPECT_EQ(q.handle.stats->dropped_inputs.load(), 1u);
  // Once the receiving side is gone every command is dropped and counted at once.
  q.input_rx = rt::Receiver<RfbInput>();
  q.handle.send_pointer(1, 1, 0);
  q.handle.send_desktop_size(10, 10, {});
  EXPECT_EQ(q.handle.stats->dropped_inputs.load(), 3u);
  // A refresh that never goes out is not waited for.
  q.handle.request_full_refresh();
  EXPECT_EQ(q.handle.stats->dropped_inputs.load(), 4u);
  EXPECT_EQ(q.handle.stats->full_pictures_awaited.load(), 0u);
}

TEST_F(RfbSessionTest, InvalidScreenCountEndsTheWriterButNotTheReader) {
  handshake(8, 8, 1);
  (void)server_->read(10);
  handle().send_desktop_size(100, 100, std::vector<DesktopScreen>(256));
  // Later commands are dropped and counted once the writer is gone.
  EXPECT_TRUE(eventually([&] {
    handle().send_key(0x61, true);
    return handle().stats->dropped_inputs.load() > 0;
  }));
  // Keys offered before the writer ended may have gone out; then nothing more.
  // The reader still answers updates with requests.
  server_->write(update_header(0));
  Bytes tail;
  while (true) {
    Bytes b = server_->read(1);
    ASSERT_EQ(b.size(), 1u);
    tail = tail + b;
    if (tail.size() >= 10 && Bytes(tail.end() - 10, tail.end()) == request(true, 8, 8)) break;
  }
}

TEST_F(RfbSessionTest, ReaderEndsAtAProtocolErrorAndTheWriterGoesOn) {
  handshake(8, 8, 1);
  (void)server_->read(10);
  server_->write(u8(1));
  auto r = start_->reader.blocking_join_for(rt::testing::kHangGuard);
  ASSERT_TRUE(r && r->finished());
  EXPECT_EQ(r->value->display(), "protocol: unknown server message type 1");
  bool logged = false;
  for (const auto& line : log::captured_lines()) {
    logged |= line.find("WARN") != std::string::npos &&
              line.find("RFB pump exited error=\"protocol: unknown server message type 1\"") != std::string::npos;
  }
  EXPECT_TRUE(logged);

  // Input still flows while the writer lives...
  handle().send_key(0x62, true);
  EXPECT_EQ(server_->read(8), (Bytes{4, 1, 0, 0, 0, 0, 0, 0x62}));
  // ...and the stream closes once the handle (and so the writer) is gone too.
  start_.reset();
  EXPECT_TRUE(server_->reads_eof());
}

TEST_F(RfbSessionTest, HandleDroppedAtOnceEndsTheWriterWhileTheReaderGoesOn) {
  handshake(8, 8, 2);
  auto reader = start_->reader;
  start_.reset();  // before the tasks had a chance to run
  EXPECT_EQ(server_->read(20), request(false, 8, 8) + request(true, 8, 8));
  server_->write(update_header(0));
  EXPECT_EQ(server_->read(10), request(true, 8, 8));
  server_->shutdown_send();
  auto r = reader.blocking_join_for(rt::testing::kHangGuard);
  ASSERT_TRUE(r && r->finished());
  EXPECT_EQ(r->value->display(), "I/O: unexpected end of file");
  EXPECT_TRUE(server_->reads_eof());  // both tasks are gone, so the stream is closed
}

TEST_F(RfbSessionTest, EndOfStreamBetweenMessages) {
  handshake(8, 8, 1);
  (void)server_->read(10);
  server_->write(update_header(1) + raw_rect(0, 0, 1, 1, 1, 1, 1));
  (void)server_->read(10);
  server_->close();
  auto r = start_->reader.blocking_join_for(rt::testing::kHangGuard);
  ASSERT_TRUE(r && r->finished());
  EXPECT_EQ(r->value->display(), "I/O: unexpected end of file");
  EXPECT_EQ(pixel(0, 0)[3], 0xFF);  // the last picture stays
}

}  // namespace
}  // namespace qm::rfb
