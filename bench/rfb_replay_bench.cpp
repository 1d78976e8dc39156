// Replays recorded Xvnc sessions (1920 x 1080; desktop-like and photo-like content,
// recorded by bench/tools/record_rfb_session.py) through our server-message reader and
// ZRLE decoder into a framebuffer, and through libvncclient decoding the same bytes. Both
// read them from a socket that a thread fills, each with its own reading loop, and both
// are timed from the end of the handshake to the end of the stream. Prints Mpixel/s for both and their ratio, and our time against two floors over the
// same ZRLE payloads: zlib inflate plus one write of the pixels, and ISA-L inflate plus
// one write of the pixels.
//
//   rfb_replay_bench [desktop.rfb photo.rfb]
//
// Without arguments it uses <build>/bench/rfb-recordings/, recording them first when
// they are missing (needs Xvnc and ImageMagick).

#include <isa-l/igzip_lib.h>
#include <malloc.h>
#include <rfb/rfbclient.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/core/rfb/framebuffer.hpp"
#include "client/core/rfb/rfb.hpp"
#include "client/core/rfb/rfb_reader.hpp"
#include "client/core/rfb/zrle.hpp"

#ifndef QM_SOURCE_DIR
#define QM_SOURCE_DIR "."
#endif

namespace {

using namespace qm::rfb;  // NOLINT
using Clock = std::chrono::steady_clock;

struct Recording {
  std::string kind;
  std::vector<std::uint8_t> bytes;
  std::size_t messages_at = 0;  // first byte after the ServerInit
  std::uint16_t width = 0, height = 0;
};

struct ZrlePayload {
  std::uint16_t x, y, width, height;
  std::span<const std::uint8_t> bytes;
};

struct Content {
  std::size_t updates = 0;
  std::uint64_t pixels = 0;  // pixels of all Raw and ZRLE rectangles
  std::vector<ZrlePayload> payloads;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "rfb_replay_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T, typename Parse>
void skip_handshake_message(Parse parse, Recording& r, T* out = nullptr) {
  auto res = parse(std::span(r.bytes).subspan(r.messages_at));
  auto* p = std::get_if<Parsed<T>>(&res);
  if (!p) die(r.kind + ": not an RFB recording");
  if (out) *out = p->value;
  r.messages_at += p->consumed;
}

Recording load(const std::string& kind, const std::string& path) {
  Recording r;
  r.kind = kind;
  std::ifstream f(path, std::ios::binary);
  if (!f) die("cannot read " + path);
  r.bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  skip_handshake_message<std::monostate>(parse_protocol_version, r);
  skip_handshake_message<std::vector<std::uint8_t>>(parse_security_types, r);
  skip_handshake_message<std::monostate>(parse_security_result, r);
  ServerInit si;
  skip_handshake_message<ServerInit>(parse_server_init, r, &si);
  r.width = si.width;
  r.height = si.height;
  return r;
}

// Walks the messages without decoding, for the floors and the pixel count.
Content walk(const Recording& r) {
  Content c;
  ByteCursor cur(std::span(r.bytes).subspan(r.messages_at));
  std::uint8_t type = 0;
  while (cur.u8(type)) {
    if (type == kMsgBell) continue;
    if (type == kMsgServerCutText) {
      std::span<const std::uint8_t> skip;
      std::uint32_t n = 0;
      if (!cur.block(3, skip) || !cur.u32(n) || !cur.block(n, skip)) die(r.kind + ": truncated cut text");
      continue;
    }
    if (type != kMsgFramebufferUpdate) die(r.kind + ": unexpected message type");
    std::uint8_t pad = 0;
    std::uint16_t n = 0;
    if (!cur.u8(pad) || !cur.u16(n)) die(r.kind + ": truncated update");
    ++c.updates;
    for (unsigned i = 0; i < n; ++i) {
      RectHeader h;
      if (!cur.u16(h.x) || !cur.u16(h.y) || !cur.u16(h.width) || !cur.u16(h.height) || !cur.s32(h.encoding)) {
        die(r.kind + ": truncated rectangle");
      }
      std::span<const std::uint8_t> body;
      std::uint32_t len = 0;
      switch (h.encoding) {
        case kEncodingZrle:
          if (!cur.u32(len) || !cur.block(len, body)) die(r.kind + ": truncated ZRLE rectangle");
          c.payloads.push_back(ZrlePayload{h.x, h.y, h.width, h.height, body});
          c.pixels += std::uint64_t{h.width} * h.height;
          break;
        case kEncodingRaw:
          if (!cur.block(std::size_t{h.width} * h.height * 4, body)) die(r.kind + ": truncated raw rectangle");
          c.pixels += std::uint64_t{h.width} * h.height;
          break;
        case kEncodingCursor:
          if (h.width && h.height && !cur.block(std::size_t{h.height} * ((h.width + 7) / 8 + h.width * 4u), body)) {
            die(r.kind + ": truncated cursor");
          }
          break;
        case kEncodingDesktopSize:
          break;
        default:
          die(r.kind + ": unexpected encoding");
      }
    }
  }
  return c;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The recording's bytes arriving on a socket that a thread fills, as a server's would:
// both decoders read them from here, so neither gets its bytes for free.
class SocketFeed {
 public:
  explicit SocketFeed(const Recording& r) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv_) != 0) die("socketpair");
    const int big = 8 << 20;
    ::setsockopt(sv_[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(sv_[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    feeder_ = std::thread([this, &r] {
      std::size_t off = 0;
      while (off < r.bytes.size()) {
        const ssize_t n = ::write(sv_[1], r.bytes.data() + off, r.bytes.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::shutdown(sv_[1], SHUT_WR);
    });
  }
  ~SocketFeed() {
    feeder_.join();
    ::close(sv_[1]);
    if (sv_[0] >= 0) ::close(sv_[0]);
  }
  SocketFeed(const SocketFeed&) = delete;
  SocketFeed& operator=(const SocketFeed&) = delete;

  int fd() const { return sv_[0]; }
  // The reading end now belongs to someone who closes it.
  int release() { return std::exchange(sv_[0], -1); }

 private:
  int sv_[2] = {-1, -1};
  std::thread feeder_;
};

// Ours: the session reader's loop over a socket. Reads of up to 256 KiB go into the tail
// of a receive buffer, the reader steps over what it holds in place and draws each
// rectangle straight into the framebuffer under its lock. The handshake is read before the clock starts, as
// libvncclient's is below.
double run_ours(const Recording& r) {
  SocketFeed feed(r);
  std::vector<std::uint8_t> buf(1 << 20);
  std::size_t head = 0, tail = 0;
  auto read_more = [&](std::size_t want) {
    if (buf.size() - tail < want) {
      std::memmove(buf.data(), buf.data() + head, tail - head);
      tail -= head;
      head = 0;
      if (buf.size() - tail < want) buf.resize(std::max(buf.size() * 2, tail + want));
    }
    const ssize_t n = ::read(feed.fd(), buf.data() + tail, buf.size() - tail);
    if (n < 0) die("read");
    tail += static_cast<std::size_t>(n);
    return n > 0;
  };
  while (tail < r.messages_at) {
    if (!read_more(r.messages_at - tail)) die(r.kind + ": recording ends inside the handshake");
  }
  head = r.messages_at;

  ServerMessageReader reader(r.width, r.height);
  GuardedFramebuffer g(r.width, r.height);
  reader.draw_into(g);
  const auto t0 = Clock::now();
  for (;;) {
    ReadStep step = reader.step(std::span<const std::uint8_t>(buf.data() + head, tail - head));
    head += step.consumed;
    if (head == tail) head = tail = 0;
    if (auto* err = std::get_if<RfbSessionError>(&step.outcome)) die(r.kind + ": " + err->display());
    if (auto* more = std::get_if<NeedMore>(&step.outcome)) {
      (void)more;
      if (!read_more(256 * 1024)) break;
      continue;
    }
    auto& ev = std::get<ServerEvent>(step.outcome);
    (void)ev;  // the reader drew it in place
  }
  const double s = seconds(Clock::now() - t0);
  if (head != tail) die(r.kind + ": recording ends inside a message");
  return s;
}

// libvncclient reading the same bytes from the same kind of socket and feeder.
double run_libvncclient(const Recording& r) {
  SocketFeed feed(r);
  rfbClient* cl = rfbGetClient(8, 3, 4);
  cl->format.bitsPerPixel = 32;
  cl->format.depth = 24;
  cl->format.bigEndian = 0;
  cl->format.trueColour = 1;
  cl->format.redMax = cl->format.greenMax = cl->format.blueMax = 255;
  cl->format.redShift = 16;
  cl->format.greenShift = 8;
  cl->format.blueShift = 0;
  cl->sock = feed.release();
  if (!InitialiseRFBConnection(cl)) die(r.kind + ": libvncclient refused the handshake");
  cl->width = cl->si.framebufferWidth;
  cl->height = cl->si.framebufferHeight;
  if (!cl->MallocFrameBuffer(cl)) die("libvncclient framebuffer");
  const auto t0 = Clock::now();
  while (HandleRFBServerMessage(cl)) {
  }
  const double s = seconds(Clock::now() - t0);
  rfbClientCleanup(cl);  // closes the socket
  return s;
}

// One write of a rectangle's pixels into the framebuffer.
void write_pixels(std::vector<std::uint8_t>& fb, unsigned fb_width, const ZrlePayload& p, std::uint8_t value) {
  for (unsigned row = 0; row < p.height; ++row) {
    std::memset(fb.data() + (std::size_t{p.y + row} * fb_width + p.x) * 4, value, std::size_t{p.width} * 4);
  }
}

double run_zlib_floor(const Recording& r, const Content& c, std::vector<std::uint8_t>& out) {
  std::vector<std::uint8_t> fb(std::size_t{r.width} * r.height * 4);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) die("inflateInit");
  const auto t0 = Clock::now();
  for (const ZrlePayload& p : c.payloads) {
    z.next_in = const_cast<Bytef*>(p.bytes.data());
    z.avail_in = static_cast<uInt>(p.bytes.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    while (z.avail_in > 0) {
      const int ret = inflate(&z, Z_SYNC_FLUSH);
      if (ret != Z_OK && ret != Z_BUF_ERROR) die("zlib inflate failed");
      if (z.avail_out == 0) die("zlib floor: output buffer too small");
    }
    write_pixels(fb, r.width, p, out[0]);
  }
  const double s = seconds(Clock::now() - t0);
  inflateEnd(&z);
  return s;
}

double run_isal_floor(const Recording& r, const Content& c, std::vector<std::uint8_t>& out) {
  std::vector<std::uint8_t> fb(std::size_t{r.width} * r.height * 4);
  auto st = std::make_unique<inflate_state>();
  isal_inflate_init(st.get());
  st->crc_flag = ISAL_ZLIB;
  const auto t0 = Clock::now();
  for (const ZrlePayload& p : c.payloads) {
    st->next_in = const_cast<std::uint8_t*>(p.bytes.data());
    st->avail_in = static_cast<std::uint32_t>(p.bytes.size());
    st->next_out = out.data();
    st->avail_out = static_cast<std::uint32_t>(out.size());
    while (st->avail_in > 0 || st->tmp_out_valid > st->tmp_out_processed) {
      if (isal_inflate(st.get()) < 0) die("ISA-L inflate failed");
      if (st->avail_out == 0) die("ISA-L floor: output buffer too small");
    }
    write_pixels(fb, r.width, p, out[0]);
  }
  return seconds(Clock::now() - t0);
}


std::filesystem::path default_dir(const char* argv0) {
  // The bench lives in <build>/bench/; recordings go beside it.
  return std::filesystem::absolute(argv0).parent_path() / "rfb-recordings";
}

void record_if_missing(const std::filesystem::path& dir, const std::vector<std::filesystem::path>& files) {
  bool missing = false;
  for (const auto& f : files) missing |= !std::filesystem::exists(f);
  if (!missing) return;
  std::printf("rfb_replay_bench: recording Xvnc sessions into %s (once)\n", dir.c_str());
  std::fflush(stdout);
  const std::string tool = std::string(QM_SOURCE_DIR) + "/bench/tools/record_rfb_session.py";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("python3", "python3", tool.c_str(), "--out-dir", dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("recording failed (needs Xvnc and ImageMagick)");
  }
}

}  // namespace

int main(int argc, char** argv) {
  rfbEnableClientLogging = FALSE;
  // A session decodes for hours: its buffers are allocated and touched once. Keep freed
  // blocks in the heap so that every run after the first sees that steady state, rather
  // than fresh pages from the kernel on each run.
  // (32 MiB is the largest threshold glibc accepts; the frame buffers are smaller.)
  if (mallopt(M_MMAP_THRESHOLD, 32 << 20) != 1 || mallopt(M_TRIM_THRESHOLD, 1 << 30) != 1) die("mallopt");
  std::vector<std::pair<std::string, std::string>> inputs;
  if (argc == 3) {
    inputs = {{"desktop", argv[1]}, {"photo", argv[2]}};
  } else if (argc == 1) {
    const auto dir = default_dir(argv[0]);
    const auto desktop = dir / "desktop-1920x1080.rfb", photo = dir / "photo-1920x1080.rfb";
    record_if_missing(dir, {desktop, photo});
    inputs = {{"desktop", desktop.string()}, {"photo", photo.string()}};
  } else {
    std::fprintf(stderr, "usage: rfb_replay_bench [desktop.rfb photo.rfb]\n");
    return 2;
  }

  std::printf("rfb_replay_bench: replay of recorded Xvnc sessions, best of several runs\n");
  std::printf("reference: libvncclient %s decoding the same bytes from the same socket feed; floors: inflate of the same ZRLE payloads + one "
              "write of the pixels\n\n",
              LIBVNCSERVER_VERSION);
  std::printf("%-8s %7s %9s %8s | %10s %14s %7s | %11s %12s %9s %10s\n", "content", "updates", "Mpixel", "MB",
              "ours Mpx/s", "libvnc Mpx/s", "ratio", "zlib floor", "ISA-L floor", "ours ms", "ours/ISA-L");
  for (const auto& [kind, path] : inputs) {
    const Recording r = load(kind, path);
    const Content c = walk(r);
    const int rounds = r.bytes.size() < (8u << 20) ? 15 : 6;
    std::vector<std::uint8_t> out(1 << 26);
    // Each in a block of its own runs, keeping the best: the first run of a block warms
    // the heap and the caches for the ones after it, as a long session would be.
    double ours = 1e30, theirs = 1e30, zlib_floor = 1e30, isal_floor = 1e30;
    for (int i = 0; i < rounds; ++i) ours = std::min(ours, run_ours(r));
    for (int i = 0; i < rounds; ++i) theirs = std::min(theirs, run_libvncclient(r));
    for (int i = 0; i < rounds; ++i) zlib_floor = std::min(zlib_floor, run_zlib_floor(r, c, out));
    for (int i = 0; i < rounds; ++i) isal_floor = std::min(isal_floor, run_isal_floor(r, c, out));
    const double mpx = static_cast<double>(c.pixels) / 1e6;
    std::printf("%-8s %7zu %9.1f %8.1f | %10.0f %14.0f %6.2fx | %8.0f Mpx/s %8.0f Mpx/s %9.2f %9.2fx\n", kind.c_str(),
                c.updates, mpx, static_cast<double>(r.bytes.size()) / 1e6, mpx / ours, mpx / theirs, theirs / ours,
                mpx / zlib_floor, mpx / isal_floor, ours * 1e3, ours / isal_floor);
  }
  std::printf("\nratio: our Mpixel/s over libvncclient's (goal: at least 2x on desktop, 1.3x on photo)\n");
  std::printf("ours/ISA-L: our time over the ISA-L floor's time (goal: at most 1.5x on desktop)\n");
  return 0;
}
