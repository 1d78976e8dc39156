// Client-added latency of a remote desktop update at 1920 x 1080: from the moment a
// FramebufferUpdate is put on the client's socket to the moment its pixels are in the
// session view's OpenGL texture (glFinish after the upload). Between the two: the RFB
// reader task (socket read, ZRLE decode with ISA-L, the framebuffer under its lock) and
// the view's texture step (only the dirty rectangles, glTexSubImage2D straight from the
// framebuffer under its lock). The wait for the next GUI frame (up to 33 ms at the
// client's 30 frames a second) is not included: the stand-in GUI thread here runs the
// texture step as soon as the update is applied.
//
// The server is a loopback RFB 3.8 server of the bench's own that sends ZRLE rectangles
// of a synthetic desktop, in three sizes of update:
//   text line    600 x 18   (a line of typing)
//   window       800 x 600  (a window redrawn)
//   full screen  1920 x 1080 (a new desktop)
// Reference: the goal of p95 <= 8 ms for typical desktop updates (the ratio is p95 / 8 ms).
//
// Needs a display for OpenGL; without DISPLAY it starts its own Xvfb.

#include <GL/gl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_display.hpp"
#include "client/core/rfb/rfb_session.hpp"
#include "client/core/runtime/runtime.hpp"
#include "client/native/frame/gl_textures.hpp"
#include "client/native/session/session_view.hpp"
#include "client/native/ui/desktop_texture.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
using asio::ip::tcp;

constexpr int kWidth = 1920, kHeight = 1080;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "update_latency_bench: %s\n", what.c_str());
  std::exit(1);
}

void put16(std::vector<std::uint8_t>& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

void send_all(int fd, const std::vector<std::uint8_t>& b) {
  std::size_t off = 0;
  while (off < b.size()) {
    const ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) die("send failed");
    off += static_cast<std::size_t>(n);
  }
}

void recv_exact(int fd, std::size_t n) {
  std::vector<std::uint8_t> buf(n);
  std::size_t off = 0;
  while (off < n) {
    const ssize_t r = ::recv(fd, buf.data() + off, n - off, 0);
    if (r <= 0) die("recv failed");
    off += static_cast<std::size_t>(r);
  }
}

// The server's screen: a desktop of flat windows with title bars and lines of "text"
// (runs of dark pixels), redrawn with a new colour scheme for every update.
struct Screen {
  std::vector<std::uint8_t> bgrx = std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight * 4);

  void paint(unsigned seed, int x0, int y0, int w, int h) {
    std::uint32_t rng = seed * 2654435761u + 1;
    auto next = [&] { return rng = rng * 1664525u + 1013904223u; };
    const std::uint8_t bg[3] = {static_cast<std::uint8_t>(0x40 + seed * 13 % 64), 0x5a, 0x2d};
    const std::uint8_t body[3] = {0xf4, 0xf4, static_cast<std::uint8_t>(0xe0 + seed % 16)};
    for (int y = y0; y < y0 + h; ++y) {
      const bool text_row = (y / 6) % 3 == 1;
      for (int x = x0; x < x0 + w; ++x) {
        std::uint8_t* p = &bgrx[(std::size_t{static_cast<unsigned>(y)} * kWidth + static_cast<unsigned>(x)) * 4];
        const bool window = (x / 480) % 2 == 0 && (y / 360) % 2 == 0;
        const bool title = window && y % 360 < 26;
        const std::uint8_t* c = window ? body : bg;
        if (title) {
          p[0] = 0x2a, p[1] = 0x3b, p[2] = 0x0f;
        } else if (window && text_row && (next() >> 28) < 5) {
          p[0] = p[1] = p[2] = static_cast<std::uint8_t>(0x20 + (next() >> 26));
        } else {
          p[0] = c[0], p[1] = c[1], p[2] = c[2];
        }
        p[3] = 0;
      }
    }
  }
};

// ZRLE with raw tiles, one zlib stream for the connection (as the protocol has it).
class ZrleEncoder {
 public:
  ZrleEncoder() {
    std::memset(&z_, 0, sizeof z_);
    if (deflateInit(&z_, 1) != Z_OK) die("deflateInit");
  }
  ~ZrleEncoder() { deflateEnd(&z_); }

  std::vector<std::uint8_t> update(const Screen& s, int x0, int y0, int w, int h) {
    raw_.clear();
    for (int ty = y0; ty < y0 + h; ty += 64) {
      for (int tx = x0; tx < x0 + w; tx += 64) {
        const int tw = std::min(64, x0 + w - tx), th = std::min(64, y0 + h - ty);
        raw_.push_back(0);  // raw tile of CPIXELs: blue, green, red
        for (int y = ty; y < ty + th; ++y) {
          const std::uint8_t* row = &s.bgrx[(std::size_t{static_cast<unsigned>(y)} * kWidth + static_cast<unsigned>(tx)) * 4];
          for (int x = 0; x < tw; ++x) raw_.insert(raw_.end(), row + x * 4, row + x * 4 + 3);
        }
      }
    }
    std::vector<std::uint8_t> z(deflateBound(&z_, raw_.size()) + 64);
    z_.next_in = raw_.data();
    z_.avail_in = static_cast<uInt>(raw_.size());
    z_.next_out = z.data();
    z_.avail_out = static_cast<uInt>(z.size());
    if (deflate(&z_, Z_SYNC_FLUSH) != Z_OK || z_.avail_in != 0) die("deflate");
    z.resize(z.size() - z_.avail_out);

    std::vector<std::uint8_t> msg = {0, 0};
    put16(msg, 1);
    put16(msg, static_cast<unsigned>(x0));
    put16(msg, static_cast<unsigned>(y0));
    put16(msg, static_cast<unsigned>(w));
    put16(msg, static_cast<unsigned>(h));
    put32(msg, 16);
    put32(msg, static_cast<std::uint32_t>(z.size()));
    msg.insert(msg.end(), z.begin(), z.end());
    return msg;
  }

 private:
  z_stream z_;
  std::vector<std::uint8_t> raw_;
};

// Accepts one client and runs the server side of the handshake; then a thread reads and
// drops what the client sends (its requests and pixel format).
int serve_handshake(int listener) {
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) die("accept");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string banner = "RFB 003.008\n";
  send_all(fd, std::vector<std::uint8_t>(banner.begin(), banner.end()));
  recv_exact(fd, 12);
  send_all(fd, {1, 1});  // one security type: None
  recv_exact(fd, 1);
  send_all(fd, {0, 0, 0, 0});
  recv_exact(fd, 1);  // ClientInit
  std::vector<std::uint8_t> init;
  put16(init, kWidth);
  put16(init, kHeight);
  const std::uint8_t pf[16] = {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
  init.insert(init.end(), pf, pf + 16);
  const std::string name = "bench";
  put32(init, static_cast<std::uint32_t>(name.size()));
  init.insert(init.end(), name.begin(), name.end());
  send_all(fd, init);
  std::thread([fd] {
    std::vector<std::uint8_t> sink(1 << 16);
    while (::recv(fd, sink.data(), sink.size(), 0) > 0) {
    }
  }).detach();
  return fd;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace

int main() {
  if (auto e = qm::bench::ensure_display(); !e.empty()) die(e);
  qm::bench::HiddenGlWindow gl_window("update_latency_bench");
  if (!gl_window.error().empty()) die(gl_window.error());

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0) {
    die("listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin_port);

  qm::rt::Runtime runtime;
  auto rt = runtime.handle();
  int server_fd = -1;
  std::thread accepter([&] { server_fd = serve_handshake(listener); });
  auto started = qm::rt::spawn(
      rt, [](qm::rt::RuntimeHandle h, std::uint16_t p) -> qm::rt::Task<qm::Result<qm::rfb::RfbSessionStart, qm::rfb::RfbSessionError>> {
        tcp::socket s(qm::rt::executor_of(h));
        co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), p), asio::use_awaitable);
        s.set_option(tcp::no_delay(true));
        co_return co_await qm::rfb::start_rfb_session(h, std::move(s), qm::rfb::RfbSessionOptions{2});
      }(rt, port));
  auto joined = started.blocking_join();
  accepter.join();
  if (!joined.finished() || !joined.value->ok()) die("the RFB handshake failed");
  const qm::rfb::RfbSessionHandle handle = std::move(joined.value->value().handle);

  // The OpenGL painter's textures: the view's texture step holds the changed rectangles,
  // and the frame that draws the desktop writes them into the texture.
  qm::native::GlTextures backend;
  qm::native::GuiTextures textures(backend);
  qm::native::DesktopTexture desktop(textures);
  std::optional<qm::native::GuiTexture> texture;
  const auto upload = [&] {
    qm::native::update_view_texture(handle.framebuffer, texture, desktop, *handle.stats);
    desktop.catch_up();
    desktop.damage().to_window.clear();
    glFinish();
  };
  upload();  // the first, whole upload

  Screen screen;
  ZrleEncoder encoder;
  struct Case {
    const char* name;
    int w, h, updates;
  };
  const Case cases[] = {{"text line", 600, 18, 400}, {"window", 800, 600, 200}, {"full screen", kWidth, kHeight, 60}};

  std::printf("update_latency_bench: socket -> ZRLE decode -> framebuffer -> texture upload done, %dx%d\n", kWidth,
              kHeight);
  std::printf("reference: the goal p95 <= 8 ms for typical desktop updates (ratio = p95 / 8 ms)\n\n");
  std::printf("%-12s %10s %8s %9s %9s %9s %10s %8s\n", "update", "pixels", "KiB", "p50 ms", "p95 ms", "max ms",
              "upload us", "ratio");
  unsigned seed = 1;
  std::uint64_t expected_frames = handle.stats->frames.load();
  for (const Case& c : cases) {
    std::vector<double> ms;
    std::vector<double> upload_us;
    std::size_t bytes = 0;
    for (int i = 0; i < c.updates + 5; ++i) {
      const int x = c.w == kWidth ? 0 : (i * 97) % (kWidth - c.w);
      const int y = c.h == kHeight ? 0 : (i * 61) % (kHeight - c.h);
      screen.paint(seed++, x, y, c.w, c.h);
      const auto msg = encoder.update(screen, x, y, c.w, c.h);
      bytes = msg.size();
      ++expected_frames;
      const auto t0 = Clock::now();
      send_all(server_fd, msg);
      while (handle.stats->frames.load() < expected_frames) std::this_thread::yield();
      const auto applied = Clock::now();
      upload();
      const auto t1 = Clock::now();
      if (i >= 5) {  // the first few warm the caches and the allocator
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        upload_us.push_back(std::chrono::duration<double, std::micro>(t1 - applied).count());
      }
    }
    const double p95 = percentile(ms, 0.95);
    std::printf("%-12s %10d %8.1f %9.2f %9.2f %9.2f %10.0f %8.2f\n", c.name, c.w * c.h,
                static_cast<double>(bytes) / 1024.0, percentile(ms, 0.5), p95, *std::max_element(ms.begin(), ms.end()),
                percentile(upload_us, 0.5), p95 / 8.0);
  }
  ::shutdown(server_fd, SHUT_RDWR);
  std::fflush(stdout);
  std::_Exit(0);
}
