// The session against a real TigerVNC Xvnc over TCP: the client framebuffer equals the
// server's own screen after solid fills, a photo-like image and windows with text; the
// number of update requests in flight, seen on the wire, never exceeds the cap; pointer,
// keys, cut text and desktop-size requests take effect on the X display.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <thread>

#include "client/core/rfb/rfb_session.hpp"
#include "client/core/runtime/tests/support/rt_test_util.hpp"
#include "client/core/testing/xvnc.hpp"
#include "client/native/testing/temp_dir.hpp"

namespace qm::rfb {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using qm::rt::testing::eventually;
using qm::testing::run_command;
using qm::testing::Xvnc;

bool have_tools() {
  for (const char* p : {"Xvnc", "xdotool", "xclip", "xev", "import", "convert", "display", "xsetroot", "xdpyinfo"}) {
    if (!qm::testing::have_program(p)) return false;
  }
  return true;
}

// A TCP stream that also watches the bytes going each way, to count the update
// requests the client writes and the updates the server has fully sent.
class TapStream {
 public:
  using executor_type = tcp::socket::executor_type;

  // Shared by pointer because the stream itself is moved into the session, while the test keeps
  // its own reference. The mutex is needed since completions on the runtime write the totals while
  // the test thread reads them.
  struct Counts {
    std::mutex mu;
    std::uint64_t requests = 0;
    std::uint64_t updates = 0;
    // Highest value of requests minus updates, sampled right after a request is counted.
    std::uint64_t max_outstanding = 0;
  };

  TapStream(tcp::socket s, std::shared_ptr<Counts> counts) : sock_(std::move(s)), counts_(std::move(counts)) {}

  executor_type get_executor() { return sock_.get_executor(); }

  // The pending operation captures this, so the stream must not be moved or destroyed while a read
  // or write is outstanding. The buffer sequence is captured by value, because the completion
  // needs it again to find the received bytes.
  template <typename MB, typename Token>
  auto async_read_some(const MB& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, MB b) {
          // The wrapper lambda has no associations of its own, so the handler's executor is bound
          // to it again, falling back to the socket's. Executor and slot must both be fetched
          // before the handler is moved into the lambda.
          auto ex = asio::get_associated_executor(handler, sock_.get_executor());
          // The caller's cancellation must reach the socket's operation, or a cancelled
          // reader would wait for the server's next bytes.
          auto slot = asio::get_associated_cancellation_slot(handler);
          sock_.async_read_some(
              b, asio::bind_cancellation_slot(
                     slot, asio::bind_executor(ex, [this, b, h = std::move(handler)](boost::system::error_code ec,
                                                                                     std::size_t n) mutable {
                       // The tap copies the bytes before the handler runs, because the caller may
                       // reuse its buffer as soon as it is told of the completion.
                       from_server(b, n);
                       std::move(h)(ec, n);
                     })));
        },
        token, buffers);
  }

  template <typename CB, typename Token>
  auto async_write_some(const CB& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, CB b) {
          auto ex = asio::get_associated_executor(handler, sock_.get_executor());
          auto slot = asio::get_associated_cancellation_slot(handler);
          sock_.async_write_some(
              b, asio::bind_cancellation_slot(
                     slot, asio::bind_executor(ex, [this, b, h = std::move(handler)](boost::system::error_code ec,
                                                                                     std::size_t n) mutable {
                       // A write may take fewer bytes than the buffers hold, and the caller then
                       // sends the rest again. Counting just the first n keeps those bytes from
                       // being seen twice.
                       from_client(b, n);
                       std::move(h)(ec, n);
                     })));
        },
        token, buffers);
  }

 private:
  // Flattens the first n bytes of a possibly scattered buffer sequence into one vector, so the
  // parsers can index across buffer borders.
  template <typename Seq>
  static std::vector<std::uint8_t> first_bytes(const Seq& b, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    asio::buffer_copy(asio::buffer(out), b, n);
    return out;
  }

  // Client messages after the 14 handshake bytes; counts FramebufferUpdateRequests.
  template <typename Seq>
  void from_client(const Seq& b, std::size_t n) {
    // Writes need not line up with messages, so the bytes are queued in client_ and the loop takes
    // out as many whole messages as are there.
    auto bytes = first_bytes(b, n);
    client_.insert(client_.end(), bytes.begin(), bytes.end());
    for (;;) {
      // Drops what is still to be skipped, over several writes if need be: with 14 to skip and 12
      // bytes queued, 2 remain and the next write finishes the job. After the handshake the skip
      // covers a message already known to be complete.
      if (client_skip_ > 0) {
        const std::size_t k = std::min(client_skip_, client_.size());
        client_.erase(client_.begin(), client_.begin() + static_cast<std::ptrdiff_t>(k));
        client_skip_ -= k;
        if (client_skip_ > 0) return;
      }
      if (client_.empty()) return;
      // Zero means that the length field has not arrived yet.
      std::size_t len = 0;
      // The first byte is the RFB message type. Its length must be exact for every type the client
      // sends, or the next message would be read from the wrong offset.
      switch (client_[0]) {
        case 0: len = 20; break;
        // Bytes 2 and 3 hold the number of encodings, four bytes each: 3 encodings make 4 + 4 * 3
        // = 16 bytes.
        case 2: len = client_.size() >= 4 ? 4 + 4 * std::size_t((client_[2] << 8) | client_[3]) : 0; break;
        case 3: len = 10; break;
        case 4: len = 8; break;
        case 5: len = 6; break;
        case 6:
          // Cut text has an 8-byte header whose last four bytes give the text length, high byte
          // first: 0, 0, 0, 5 makes 13 bytes.
          len = client_.size() >= 8 ? 8 + ((std::size_t{client_[4]} << 24) | (client_[5] << 16) | (client_[6] << 8) |
                                           client_[7])
                                    : 0;
          break;
        // Byte 6 holds the number of screens, 16 bytes each after an 8-byte header, so one screen
        // makes 24 bytes.
        case 251: len = client_.size() >= 7 ? 8 + 16 * std::size_t{client_[6]} : 0; break;
        // Without a known length there is no way to find the next message, so the test fails here
        // and parsing stops.
        default: ADD_FAILURE() << "unknown client message " << int(client_[0]); return;
      }
      // A request counts once its last byte is written: if 6 of its 10 bytes are out, it waits in
      // client_ for the next write.
      if (len == 0 || client_.size() < len) return;
      if (client_[0] == 3) {
        std::lock_guard<std::mutex> lk(counts_->mu);
        ++counts_->requests;
        // Only a new request can raise the difference, so the peak needs sampling nowhere else.
        // The fifth request after three updates gives 2.
        counts_->max_outstanding = std::max(counts_->max_outstanding, counts_->requests - counts_->updates);
      }
      client_skip_ = len;
    }
  }

  // Server messages after the handshake, read by a reader of our own.
  template <typename Seq>
  void from_server(const Seq& b, std::size_t n) {
    auto bytes = first_bytes(b, n);
    server_.insert(server_.end(), bytes.begin(), bytes.end());
    for (;;) {
      // Built anew on each pass, because the erase at the end of the loop shifts the bytes the
      // span refers to.
      std::span<const std::uint8_t> data(server_);
      std::size_t used = 0;
      // The handshake has four server messages, one per stage: version, security types, security
      // result and server init. A stage advances when its message has been parsed, so a message
      // split over several reads is tried again from its start.
      if (handshake_stage_ < 4) {
        bool progressed = false;
        // Generic so that it accepts the result types of the different parsers. The first
        // alternative is the parsed value; with another outcome progressed stays false and the
        // bytes stay queued.
        auto take = [&](auto r) {
          using R = decltype(r);
          (void)sizeof(R);
          if (auto* p = std::get_if<0>(&r)) {
            used = p->consumed;
            progressed = true;
            return true;
          }
          return false;
        };
        switch (handshake_stage_) {
          case 0: take(parse_protocol_version(data)); break;
          case 1: take(parse_security_types(data)); break;
          case 2: take(parse_security_result(data)); break;
          case 3: {
            auto r = parse_server_init(data);
            if (auto* p = std::get_if<Parsed<ServerInit>>(&r)) {
              // The reader needs the screen size from the server init message. It is created
              // before the stage reaches 4, so the branch below can dereference it without a
              // check.
              reader_.emplace(p->value.width, p->value.height);
              used = p->consumed;
              progressed = true;
            }
            break;
          }
        }
        if (!progressed) return;
        ++handshake_stage_;
      } else {
        ReadStep step = reader_->step(data);
        // The reader may consume bytes without producing an event, so this amount is erased on
        // both paths. Otherwise it would be fed the same bytes again.
        used = step.consumed;
        if (auto* ev = std::get_if<ServerEvent>(&step.outcome)) {
          // A desktop size change counts as an answer to a request just as a pixel update does.
          // Other events, such as cut text, leave the count alone.
          if (std::holds_alternative<FramebufferUpdateEvent>(*ev) || std::holds_alternative<DesktopSizeEvent>(*ev)) {
            std::lock_guard<std::mutex> lk(counts_->mu);
            ++counts_->updates;
          }
        } else {
          server_.erase(server_.begin(), server_.begin() + static_cast<std::ptrdiff_t>(used));
          if (auto* err = std::get_if<RfbSessionError>(&step.outcome)) ADD_FAILURE() << err->display();
          return;
        }
      }
      server_.erase(server_.begin(), server_.begin() + static_cast<std::ptrdiff_t>(used));
    }
  }

  tcp::socket sock_;
  std::shared_ptr<Counts> counts_;
  // Each direction has its own queue and parse state, touched by that direction's completions
  // alone, so the lock is needed just for Counts.
  std::vector<std::uint8_t> client_;
  // 12 bytes of version, one of security choice and one shared flag make 14.
  std::size_t client_skip_ = 14;  // version, security choice, shared flag
  std::vector<std::uint8_t> server_;
  int handshake_stage_ = 0;
  std::optional<ServerMessageReader> reader_;
};

// A test calls start_xvnc first and then connect or connect_with; handle() and the framebuffer
// helpers need both.
class XvncSession : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, but TearDown still runs, so it must cope with a
  // server and session that were never created.
  void SetUp() override {
    if (!have_tools()) GTEST_SKIP() << "Xvnc or the X tools are not installed";
  }
  void TearDown() override {
    // The order matters: the X clients stop while their display still exists, the session is
    // released before the runtime it runs on, and the X server goes last.
    for (pid_t p : background_) qm::testing::stop_process(p);
    start_.reset();
    runtime_.shutdown();
    xvnc_.reset();
  }

  void start_xvnc(std::uint16_t w, std::uint16_t h) {
    xvnc_.emplace(w, h);
    ASSERT_TRUE(xvnc_->ok()) << "Xvnc did not start";
  }

  // Connects on the runtime and lets make turn the connected socket into the stream the session
  // will use, which is how the tap gets between the two. The session is stored in start_ after the
  // handshake has succeeded.
  template <typename Stream, typename MakeStream>
  void connect_with(std::uint32_t cap, MakeStream make) {
    auto rt = runtime_.handle();
    const std::uint16_t port = xvnc_->port();
    auto r = rt::testing::run_fn(rt, [rt, port, cap, make]() -> rt::Task<Result<RfbSessionStart, RfbSessionError>> {
      tcp::socket s(rt::executor_of(rt));
      co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
      // Turns off Nagle's algorithm, so small messages such as key events are not held back to be
      // merged.
      s.set_option(tcp::no_delay(true));
      co_return co_await start_rfb_session(rt, make(std::move(s)), RfbSessionOptions{cap});
    });
    // Two layers can fail: the task itself, for example by an exception from the connect, and the
    // session start, which returns its error as a value.
    ASSERT_TRUE(r.finished()) << r.panic;
    ASSERT_TRUE(r.value->ok()) << r.value->error().display();
    start_.emplace(std::move(r.value->value()));
  }

  void connect(std::uint32_t cap = 2) {
    connect_with<tcp::socket>(cap, [](tcp::socket s) { return s; });
  }

  // Valid only between a successful connect and the reset of start_, since the optional is
  // dereferenced unchecked.
  const RfbSessionHandle& handle() const { return start_->handle; }

  std::string path(const std::string& name) const { return tmp_.sub(name); }

  void run_ok(const std::vector<std::string>& argv, const std::string& input = {}) {
    const auto r = run_command(argv, xvnc_->display(), input);
    ASSERT_EQ(r.exit_code, 0) << argv[0] << " failed";
  }

  void show_window(const std::string& image, int x, int y) {
    const pid_t pid = qm::testing::spawn_background(
        {"display", "-geometry", "+" + std::to_string(x) + "+" + std::to_string(y), image}, xvnc_->display(),
        "/dev/null");
    ASSERT_GT(pid, 0);
    // Remembered so that TearDown can stop the process.
    background_.push_back(pid);
  }

  // How many pixels differ between the client framebuffer and the Xvnc screen (a
  // large number when the sizes differ or the screenshot fails).
  std::size_t mismatches() {
    std::vector<std::uint8_t> fb;
    unsigned w = 0, h = 0;
    {
      // The pixels and size are copied under one lock so that they belong together. It is released
      // before the slow screenshot, so the session can go on drawing meanwhile.
      std::lock_guard<std::mutex> lk(handle().framebuffer->mutex);
      fb.assign(handle().framebuffer->fb.pixels().begin(), handle().framebuffer->fb.pixels().end());
      w = handle().framebuffer->fb.width;
      h = handle().framebuffer->fb.height;
    }
    // Taken later than the copy, so a change in between shows up as mismatches; callers therefore
    // retry.
    const auto screen = xvnc_->screenshot_rgb(w, h);
    if (screen.empty()) return SIZE_MAX;
    std::size_t bad = 0;
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
      // The framebuffer has four bytes per pixel, blue first, and the screenshot three, red first.
      // For pixel 10, red is compared as fb[42] against screen[30]. Alpha must be opaque
      // everywhere.
      if (fb[4 * i + 2] != screen[3 * i] || fb[4 * i + 1] != screen[3 * i + 1] || fb[4 * i] != screen[3 * i + 2] ||
          fb[4 * i + 3] != 255) {
        ++bad;
      }
    }
    return bad;
  }

  bool framebuffer_matches_screen() {
    return eventually([&] {
      if (mismatches() == 0) return true;
      // Each attempt costs a full screenshot, so failed ones are spaced out.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return false;
    });
  }

  // Red, green, blue, alpha of a framebuffer pixel (held blue first).
  std::array<std::uint8_t, 4> pixel(unsigned x, unsigned y) {
    std::lock_guard<std::mutex> lk(handle().framebuffer->mutex);
    const Framebuffer& fb = handle().framebuffer->fb;
    // Outside the framebuffer the result is all zeros; its alpha of 0 can't equal an expected
    // opaque colour.
    if (x >= fb.width || y >= fb.height) return {};
    // Rows are packed without padding: at width 480, pixel (200, 100) starts at byte (100 * 480 +
    // 200) * 4 = 192800.
    const std::uint8_t* p = fb.pixels().data() + (std::size_t{y} * fb.width + x) * 4;
    return {p[2], p[1], p[0], p[3]};
  }

  native::test::TempDir tmp_;
  std::optional<Xvnc> xvnc_;
  rt::Runtime runtime_;
  std::optional<RfbSessionStart> start_;
  std::vector<pid_t> background_;
};

TEST_F(XvncSession, FramebufferEqualsTheServerScreen) {
  start_xvnc(480, 320);
  connect();
  EXPECT_EQ(handle().server.width, 480);
  EXPECT_EQ(handle().server.height, 320);
  EXPECT_TRUE(framebuffer_matches_screen());

  // A solid fill.
  run_ok({"xsetroot", "-solid", "#336699"});
  // Compares with the literal colour instead of a screenshot, so a swapped channel order would
  // show here.
  EXPECT_TRUE(eventually([&] { return pixel(200, 100) == std::array<std::uint8_t, 4>{0x33, 0x66, 0x99, 0xFF}; }));
  EXPECT_TRUE(framebuffer_matches_screen());

  // A photo-like image on the whole screen, then two windows with anti-aliased text.
  run_ok({"convert", "-size", "480x320", "plasma:fractal", path("photo.png")});
  (void)run_command({"display", "-window", "root", path("photo.png")}, xvnc_->display());
  run_ok({"convert", "-size", "220x70", "xc:#fbfdfb", "-font", "DejaVu-Sans", "-pointsize", "15", "-fill", "#13211c",
          "-annotate", "+8+24", "Quillmarsh remote desktop", "-annotate", "+8+50", "0123456789 \u00e9\u00e8 ZRLE",
          path("text.png")});
  run_ok({"convert", "-size", "160x120", "gradient:#0f3b2a-#fbfdfb", "-font", "DejaVu-Sans", "-pointsize", "22",
          "-fill", "#a13b2a", "-annotate", "+10+60", "Signed out", path("window.png")});
  // The windows span x 30 to 250 and 300 to 460, so they don't overlap and both lie fully on the
  // 480x320 screen.
  show_window(path("text.png"), 30, 40);
  show_window(path("window.png"), 300, 180);
  EXPECT_TRUE(framebuffer_matches_screen()) << mismatches() << " pixels differ";
  EXPECT_GT(handle().stats->frames.load(), 2u);
}

TEST_F(XvncSession, RequestsInFlightNeverExceedTheCap) {
  start_xvnc(320, 200);
  for (std::uint32_t cap : {1u, 2u, 8u}) {
    SCOPED_TRACE(cap);
    // Fresh counts for each connection, so totals from the previous cap don't leak into this one.
    auto counts = std::make_shared<TapStream::Counts>();
    connect_with<TapStream>(cap, [counts](tcp::socket s) { return TapStream(std::move(s), counts); });
    EXPECT_EQ(handle().stats->inflight_cap.load(), cap);
    // Keep the screen changing until the server has answered several requests and the
    // client has had the whole cap outstanding; how many changes Xvnc merges into one
    // update is its own business.
    const char* colours[] = {"#112233", "#445566", "#778899", "#aabbcc", "#ddeeff"};
    std::size_t next = 0;
    EXPECT_TRUE(eventually([&] {
      // Each poll paints the next of the five colours, giving the server something to send; an
      // incremental request stays unanswered while nothing changes.
      run_ok({"xsetroot", "-solid", colours[next++ % std::size(colours)]});
      EXPECT_LE(handle().stats->in_flight.load(), cap);
      std::lock_guard<std::mutex> lk(counts->mu);
      return counts->updates > 3 && counts->max_outstanding >= cap;
    }));
    // This colour is not in the list above, so seeing it proves that the latest change arrived and
    // not an earlier one.
    run_ok({"xsetroot", "-solid", "#102030"});
    EXPECT_TRUE(eventually([&] { return pixel(5, 5) == std::array<std::uint8_t, 4>{0x10, 0x20, 0x30, 0xFF}; }));
    EXPECT_LE(handle().stats->in_flight.load(), cap);
    std::lock_guard<std::mutex> lk(counts->mu);
    EXPECT_GT(counts->updates, 3u);
    // Updates answer requests, so there can't be more of them than requests.
    EXPECT_GE(counts->requests, counts->updates);
    EXPECT_LE(counts->max_outstanding, cap);
    EXPECT_EQ(counts->max_outstanding, cap);  // the cap is actually used
    // Dropped before the next cap connects; connect_with would replace the old session only after
    // the new one had started.
    start_.reset();
  }
}

TEST_F(XvncSession, PointerAndKeysReachTheDisplay) {
  start_xvnc(400, 300);
  connect();
  const pid_t xev = qm::testing::spawn_background({"xev", "-root", "-event", "keyboard", "-event", "button"},
                                                  xvnc_->display(), path("xev.txt"));
  ASSERT_GT(xev, 0);
  background_.push_back(xev);
  // Reads the whole log again on each call, since xev keeps adding to it.
  auto xev_saw = [&](const std::string& what) {
    std::ifstream f(path("xev.txt"));
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return all.find(what) != std::string::npos;
  };

  handle().send_pointer(123, 77, 0);
  EXPECT_TRUE(eventually([&] {
    // The trailing space keeps y:77 from matching a longer number such as 770.
    return run_command({"xdotool", "getmouselocation"}, xvnc_->display()).out.find("x:123 y:77 ") != std::string::npos;
  }));

  // xev may still be starting: repeat until it reports the key (press and release).
  EXPECT_TRUE(eventually([&] {
    handle().send_key(0x61, true);
    handle().send_key(0x61, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return xev_saw("keysym 0x61, a");
  }));
  // Sent once, without repeating, because the key seen above proves that xev is already listening.
  handle().send_pointer(123, 77, 1);
  handle().send_pointer(123, 77, 0);
  EXPECT_TRUE(eventually([&] { return xev_saw("button 1,"); }));
  handle().send_pointer(123, 77, 1 << 3);  // wheel up is button 4
  handle().send_pointer(123, 77, 0);
  EXPECT_TRUE(eventually([&] { return xev_saw("button 4,"); }));
  EXPECT_EQ(handle().stats->dropped_inputs.load(), 0u);
}

TEST_F(XvncSession, CutTextFlowsBothWays) {
  start_xvnc(320, 200);
  connect();
  // The receiver is taken before the X side sets its clipboard, so the text has somewhere to go.
  auto rx = take_server_cut_text(handle());
  ASSERT_TRUE(rx.has_value());

  // Client to server: Latin-1 on the wire, characters past U+00FF as '?'.
  handle().send_cut_text("a\u00e9\u20ac");
  EXPECT_TRUE(eventually([&] {
    return run_command({"xclip", "-o", "-selection", "clipboard"}, xvnc_->display()).out == "a\u00e9?";
  }));

  // Server to client: a new clipboard owner on the display.
  ASSERT_EQ(qm::testing::run_quiet({"xclip", "-selection", "clipboard", "-i"}, xvnc_->display(), "from X \u00fc"), 0);
  auto got = rx->blocking_recv_for(rt::testing::kHangGuard);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), "from X \u00fc");
}

TEST_F(XvncSession, DesktopSizeRequestResizesTheServerAndTheFramebuffer) {
  start_xvnc(640, 480);
  connect();
  // Xvnc answers the announcement with the size it has, so it is asked.
  ASSERT_TRUE(eventually([&] { return handle().takes_desktop_size(); }));
  handle().send_desktop_size(800, 600, {});
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lk(handle().framebuffer->mutex);
    return handle().framebuffer->fb.width == 800 && handle().framebuffer->fb.height == 600;
  }));
  // Asks the X display itself, so the new size is confirmed on the server and not just in the
  // client.
  EXPECT_EQ(xvnc_->dimensions(), "800x600");
  // Paints the enlarged screen, so the comparison covers the area beyond the old 640x480 as well.
  run_ok({"xsetroot", "-solid", "#0f3b2a"});
  EXPECT_TRUE(framebuffer_matches_screen());
  handle().request_full_refresh();
  EXPECT_TRUE(framebuffer_matches_screen());
}

TEST_F(XvncSession, ReaderEndsWhenTheServerGoesAway) {
  start_xvnc(320, 200);
  connect();
  xvnc_->stop();
  // The wait is bounded, so a reader that failed to notice the closed connection fails the test
  // instead of hanging it.
  auto r = start_->reader.blocking_join_for(rt::testing::kHangGuard);
  ASSERT_TRUE(r && r->finished());
  const std::string err = r->value->display();
  // Depending on how the connection closes, TCP reports an orderly end or a reset. The reset is
  // matched by prefix, because the system's wording may continue after it.
  EXPECT_TRUE(err == "I/O: unexpected end of file" || err.rfind("I/O: Connection reset", 0) == 0) << err;
}

}  // namespace
}  // namespace qm::rfb
