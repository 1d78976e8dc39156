/*
 * Plays the far end of the clipboard and RFB channels and keeps records for tests to read. A
 * clipboard frame is parsed into one record, and the getters filter copies of those records by
 * kind. RFB bytes collect in a buffer per connection, and a staged parser takes whole messages
 * from it, so frame boundaries need not match message boundaries. A connection must be welcomed
 * before its RFB frames count. Each class guards its records with its own mutex, while the
 * desktop's size and scripted answers are shared by its connections.
 */
#include "server/workspace-sim/sim_clipboard.hpp"

#include <boost/json.hpp>

#include <tuple>

#include "server/workspace-sim/mux_server.hpp"

namespace qm::sim {

namespace bjson = boost::json;

namespace {

constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs up to three bytes into 24 bits and emits four 6-bit digits, with '=' for digits that have
// no input byte. The single byte 0x4D gives digits 19 and 16, so "TQ==".
std::string b64_encode(const std::uint8_t* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    if (i + 1 < n) v |= std::uint32_t{p[i + 1]} << 8;
    if (i + 2 < n) v |= p[i + 2];
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < n ? kB64[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kB64[v & 63] : '=';
  }
  return out;
}

// Yields nothing when the length is not a multiple of four, a character is outside the alphabet,
// or '=' comes before the last two places. For "TQ==", 19 and 16 make 12 bits; the top eight are
// 0x4D and the four left over are dropped.
std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint32_t v = 0;
  int bits = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '=') {
      if (i + 2 < s.size()) return std::nullopt;
      break;
    }
    const auto at = kB64.find(s[i]);
    if (at == std::string_view::npos) return std::nullopt;
    // Old bits are never masked off: they leave the top of the unsigned value, and the cast below
    // keeps just the eight wanted.
    v = (v << 6) | static_cast<std::uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(v >> bits));
    }
  }
  return out;
}

std::vector<std::uint8_t> envelope(std::string_view kind, const std::uint8_t* p, std::size_t n) {
  bjson::object o;
  o["kind"] = kind;
  o["bytes"] = b64_encode(p, n);
  const std::string s = bjson::serialize(o);
  return {s.begin(), s.end()};
}

// RFB integers are big-endian, so the high byte goes first.
void put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(static_cast<std::uint8_t>(x >> 8));
  v.push_back(static_cast<std::uint8_t>(x));
}
void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<std::uint8_t>(x >> s));
}
// Does no bounds check; step calls it only after enough of the message has arrived.
std::uint16_t get16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(std::uint16_t{b[at]} << 8 | b[at + 1]);
}
std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

}  // namespace

std::vector<std::uint8_t> SimClipboard::text_envelope(std::string_view utf8) {
  return envelope("text", reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size());
}

std::vector<std::uint8_t> SimClipboard::png_envelope(const std::vector<std::uint8_t>& png) {
  return envelope("png", png.data(), png.size());
}

OutFrames SimClipboard::on_welcome(std::uint64_t) {
  OutFrames out;
  if (greeting_) out.emplace_back(kClipboardChannel, text_envelope(*greeting_));
  return out;
}

// The record starts as "unreadable" and changes kind only once its checks pass, so a bad payload
// is still recorded with its raw text. Parsing needs no shared state, so the lock covers just the
// append.
OutFrames SimClipboard::on_frame(const MuxFrameRecord& frame) {
  if (frame.channel != kClipboardChannel) return {};
  Received r;
  r.raw.assign(frame.payload.begin(), frame.payload.end());
  r.kind = "unreadable";
  boost::system::error_code ec;
  bjson::value v = bjson::parse(r.raw, ec);
  if (!ec && v.is_object()) {
    const auto& o = v.as_object();
    const auto* kind = o.if_contains("kind");
    const auto* bytes = o.if_contains("bytes");
    if (kind != nullptr && kind->is_string()) {
      const std::string k(kind->as_string());
      if ((k == "text" || k == "png") && bytes != nullptr && bytes->is_string()) {
        // An empty Base64 string decodes to zero bytes and still counts as readable; a failed
        // decode leaves the kind "unreadable".
        if (auto d = b64_decode(bytes->as_string())) {
          r.kind = k;
          r.bytes = std::move(*d);
        }
      } else if (k == "format-list") {
        r.kind = k;
      }
    }
  }
  std::lock_guard lock(mutex_);
  received_.push_back(std::move(r));
  return {};
}

std::vector<SimClipboard::Received> SimClipboard::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

// Must not take the mutex itself: received() locks it, and std::mutex is not recursive. The loop
// then runs over a copy.
std::vector<std::string> SimClipboard::texts() const {
  std::vector<std::string> out;
  for (const auto& r : received()) {
    if (r.kind == "text") out.emplace_back(r.bytes.begin(), r.bytes.end());
  }
  return out;
}

std::vector<std::vector<std::uint8_t>> SimClipboard::pngs() const {
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& r : received()) {
    if (r.kind == "png") out.push_back(r.bytes);
  }
  return out;
}

std::vector<std::string> SimClipboard::format_lists() const {
  std::vector<std::string> out;
  for (const auto& r : received()) {
    if (r.kind == "format-list") out.push_back(r.raw);
  }
  return out;
}

// ---- the RFB desktop ----

std::vector<std::uint8_t> SimRfbDesktop::server_cut_text(std::string_view latin1) {
  // Message type 3 and three padding bytes, then a 32-bit length: "hi" becomes 3 0 0 0, 0 0 0 2,
  // 'h' 'i'.
  std::vector<std::uint8_t> m = {3, 0, 0, 0};
  put32(m, static_cast<std::uint32_t>(latin1.size()));
  m.insert(m.end(), latin1.begin(), latin1.end());
  return m;
}

std::vector<std::string> SimRfbDesktop::client_cut_texts() const {
  std::lock_guard lock(mutex_);
  return cut_texts_;
}

// Replaces any answers still unused instead of adding to them.
void SimRfbDesktop::answer_desktop_sizes(std::vector<SizeAnswer> answers) {
  std::lock_guard lock(mutex_);
  size_answers_ = std::move(answers);
}

std::vector<SimRfbDesktop::Size> SimRfbDesktop::desktop_size_requests() const {
  std::lock_guard lock(mutex_);
  return size_requests_;
}

std::vector<SimRfbDesktop::Size> SimRfbDesktop::full_update_requests() const {
  std::lock_guard lock(mutex_);
  return full_requests_;
}

// Needs mutex_ held and at least one answer left. The size changes before the reply is built, so
// the reply carries the result: at 1024x768, a request for 1280x720 with status 0 and no scripted
// size reports 1280x720, while a nonzero status reports 1024x768.
std::vector<std::uint8_t> SimRfbDesktop::size_reply(Size asked) {
  const SizeAnswer a = size_answers_.front();
  size_answers_.erase(size_answers_.begin());
  if (a.status == 0) std::tie(width_, height_) = a.size.value_or(asked);
  return size_update(1, a.status);  // the reason: this client's request
}

// The rectangle's x and y fields carry reason and status here, and its width and height carry the
// desktop size.
std::vector<std::uint8_t> SimRfbDesktop::size_update(std::uint16_t reason, std::uint16_t status) const {
  std::vector<std::uint8_t> m = {0, 0, 0, 1};  // FramebufferUpdate, one rectangle
  put16(m, reason);
  put16(m, status);
  put16(m, width_);
  put16(m, height_);
  // The encoding number is signed; the cast puts it on the wire as two's complement, 0xFFFFFECC.
  put32(m, static_cast<std::uint32_t>(-308));
  m.insert(m.end(), {1, 0, 0, 0});  // one screen, padding
  put32(m, 0);                      // its id, at 0,0, the whole desktop, no flags
  put16(m, 0);
  put16(m, 0);
  put16(m, width_);
  put16(m, height_);
  put32(m, 0);
  return m;
}

std::size_t SimRfbDesktop::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

OutFrames SimRfbDesktop::on_welcome(std::uint64_t connection) {
  std::lock_guard lock(mutex_);
  // Starts the handshake afresh, even if this connection number was seen before.
  conns_[connection] = Conn{};
  const std::string version = "RFB 003.008\n";
  return {{kRfbChannel, std::vector<std::uint8_t>(version.begin(), version.end())}};
}

OutFrames SimRfbDesktop::on_frame(const MuxFrameRecord& frame) {
  if (frame.channel != kRfbChannel) return {};
  // Held across step, whose helpers use shared state and must not lock again.
  std::lock_guard lock(mutex_);
  auto it = conns_.find(frame.connection);
  if (it == conns_.end()) return {};
  it->second.buf.insert(it->second.buf.end(), frame.payload.begin(), frame.payload.end());
  return step(it->second);
}

// Each pass either consumes one complete unit and moves on, or leaves the loop to wait for more
// bytes, so one frame can yield several answers or none.
OutFrames SimRfbDesktop::step(Conn& c) {
  OutFrames out;
  auto& b = c.buf;
  auto consume = [&](std::size_t n) { b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); };
  for (;;) {
    if (c.stage == 0) {
      // The client's version line is 12 bytes, here counted but not compared.
      if (b.size() < 12) break;
      consume(12);
      out.emplace_back(kRfbChannel, std::vector<std::uint8_t>{1, 1});  // one security type: None
      c.stage = 1;
    } else if (c.stage == 1) {
      if (b.empty()) break;
      consume(1);
      // A zero SecurityResult means the security step succeeded.
      out.emplace_back(kRfbChannel, std::vector<std::uint8_t>{0, 0, 0, 0});
      c.stage = 2;
    } else if (c.stage == 2) {
      if (b.empty()) break;
      consume(1);
      std::vector<std::uint8_t> init;
      // Uses the current size, so a client that connects after an accepted resize sees the new
      // one.
      put16(init, width_);
      put16(init, height_);
      // 32 bpp, depth 24, little-endian, true colour, 255/255/255, shifts 16/8/0.
      const std::uint8_t pf[16] = {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
      init.insert(init.end(), pf, pf + 16);
      const std::string name = "workspace-sim";
      put32(init, static_cast<std::uint32_t>(name.size()));
      init.insert(init.end(), name.begin(), name.end());
      out.emplace_back(kRfbChannel, std::move(init));
      c.stage = 3;
      ++sessions_;
    } else if (c.stage == 3) {
      if (b.empty()) break;
      // The full message length. Where it depends on a count not yet received, it is just the
      // header length, so the check below waits and the next frame computes it again. A type 2
      // message listing three encodings needs 4 + 4 * 3 = 16 bytes.
      std::size_t need = 0;
      switch (b[0]) {
        case 0: need = 20; break;
        case 2: need = b.size() >= 4 ? 4 + 4 * ((std::size_t{b[2]} << 8) | b[3]) : 4; break;
        case 3: need = 10; break;
        case 4: need = 8; break;
        case 5: need = 6; break;
        case 6: need = b.size() >= 8 ? 8 + std::size_t{get32(b, 4)} : 8; break;
        case 150: need = 10; break;
        case 248: need = b.size() >= 9 ? 9 + std::size_t{b[8]} : 9; break;
        case 251: need = b.size() >= 8 ? 8 + 16 * std::size_t{b[6]} : 8; break;
        // Without a known length the start of the next message cannot be found, so this connection
        // is read no further; answers already gathered still go out.
        default: c.stage = 4; return out;  // a message this desktop does not know
      }
      if (b.size() < need) break;
      if (b[0] == 6) cut_texts_.emplace_back(b.begin() + 8, b.begin() + static_cast<std::ptrdiff_t>(need));
      if (b[0] == 3 && b[1] == 0) full_requests_.emplace_back(get16(b, 6), get16(b, 8));
      if (b[0] == 2) {
        // The |= keeps a pending announcement when a later list lacks this encoding.
        for (std::size_t at = 4; at < need; at += 4) c.size_news |= get32(b, at) == static_cast<std::uint32_t>(-308);
      }
      if (b[0] == 3 && c.size_news) {
        // As Xvnc: the first request after the announcement gets the size alone.
        c.size_news = false;
        out.emplace_back(kRfbChannel, size_update(0, 0));
      }
      if (b[0] == 251) {
        const Size asked{get16(b, 2), get16(b, 4)};
        size_requests_.push_back(asked);
        // The request is recorded even when no answer is left; this check also protects front() in
        // size_reply.
        if (!size_answers_.empty()) out.emplace_back(kRfbChannel, size_reply(asked));
      }
      // Comes last because the handling above reads the message from the start of the buffer.
      consume(need);
    } else {
      break;
    }
  }
  return out;
}

}  // namespace qm::sim
