// Feeds the server-message reader arbitrary server bytes after the handshake three ways:
// whole, drawing each update into a framebuffer from the rectangles it hands out; whole,
// drawing in place; in pieces, drawing in place. All three must give the same events and
// the same end, and the two framebuffers drawn in place the same pixels after every
// event; the buffer drawn from handed-out rectangles matches them too while no update
// has mixed a size change with pixels (there the in-place reader applies the size when
// it reads it, the other one before the update's pixels).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client/core/rfb/framebuffer.hpp"
#include "client/core/rfb/rfb_reader.hpp"

namespace {

using qm::rfb::ServerEvent;

struct Run {
  std::vector<std::string> events;
  std::vector<std::uint64_t> pictures;  // a hash of the framebuffer after each event
  std::string end;
  std::size_t comparable = 0;  // events whose pictures the decode-then-blit run can match
};

std::string reply(const std::optional<qm::rfb::DesktopSizeReply>& r) {
  if (!r) return "";
  // No reply past the framebuffer bound is handed out, refused or not, nor a size in
  // force made of no screen.
  if (r->width > 16384 || r->height > 16384) __builtin_trap();
  if (r->status == 0 && r->screens == 0) __builtin_trap();
  return "e" + std::to_string(r->reason) + "/" + std::to_string(r->status) + "/" + std::to_string(r->width) + "x" +
         std::to_string(r->height) + "/" + std::to_string(r->screens);
}

std::string describe(const ServerEvent& ev) {
  if (const auto* u = std::get_if<qm::rfb::FramebufferUpdateEvent>(&ev)) {
    std::string s = "u";
    if (u->resize) s += "r" + std::to_string(u->resize->width) + "x" + std::to_string(u->resize->height);
    return s + reply(u->size_reply);
  }
  if (const auto* d = std::get_if<qm::rfb::DesktopSizeEvent>(&ev)) {
    return "d" + std::to_string(d->size.width) + "x" + std::to_string(d->size.height) + reply(d->size_reply);
  }
  if (const auto* c = std::get_if<qm::rfb::CutTextEvent>(&ev)) return "c" + std::to_string(c->bytes.size());
  return "b";
}

std::uint64_t picture(const qm::rfb::Framebuffer& fb) {
  std::uint64_t h = 1469598103934665603ull ^ (std::uint64_t{fb.width} << 32 | fb.height);
  for (std::uint8_t b : fb.pixels()) h = (h ^ b) * 1099511628211ull;
  return h;
}

// Size changes above this many pixels would make the fuzzer's memory balloon; inputs
// that hold one are only read, not drawn.
constexpr std::size_t kMaxDrawnPixels = 1u << 20;

// A DesktopSize (-223) or ExtendedDesktopSize (-308) rectangle header anywhere.
bool has_huge_resize(const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 4; i + 4 <= size; ++i) {
    const bool desktop_size = data[i + 2] == 0xFF && data[i + 3] == 0x21;
    const bool extended = data[i + 2] == 0xFE && data[i + 3] == 0xCC;
    if (data[i] == 0xFF && data[i + 1] == 0xFF && (desktop_size || extended)) {
      const std::size_t w = std::size_t{data[i - 4]} << 8 | data[i - 3];
      const std::size_t h = std::size_t{data[i - 2]} << 8 | data[i - 1];
      if (w * h > kMaxDrawnPixels) return true;
    }
  }
  return false;
}

Run run(std::uint16_t w, std::uint16_t h, const std::uint8_t* data, std::size_t size, std::size_t piece,
        bool in_place, bool draw) {
  Run out;
  qm::rfb::ServerMessageReader reader(w, h);
  qm::rfb::GuardedFramebuffer g(w, h);
  if (in_place) reader.draw_into(g);
  bool mixed = false;
  std::vector<std::uint8_t> buf;
  std::size_t fed = 0;
  for (;;) {
    auto step = reader.step(buf);
    if (step.consumed > buf.size()) __builtin_trap();
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(step.consumed));
    if (auto* ev = std::get_if<ServerEvent>(&step.outcome)) {
      out.events.push_back(describe(*ev));
      if (auto* u = std::get_if<qm::rfb::FramebufferUpdateEvent>(ev)) {
        if (in_place && !u->rects.empty()) __builtin_trap();
        if (u->resize && !u->rects.empty()) mixed = true;
        if (!in_place && draw) {
          if (u->resize) g.fb.resize(u->resize->width, u->resize->height);
          for (const auto& r : u->rects) qm::rfb::blit_rect(g.fb, r);
          reader.recycle(std::move(u->rects));
        }
      } else if (auto* d = std::get_if<qm::rfb::DesktopSizeEvent>(ev)) {
        if (!in_place && draw) g.fb.resize(d->size.width, d->size.height);
      }
      if (draw) out.pictures.push_back(picture(g.fb));
      if (!mixed) out.comparable = out.events.size();
      continue;
    }
    if (auto* err = std::get_if<qm::rfb::RfbSessionError>(&step.outcome)) {
      out.end = err->display();
      return out;
    }
    const auto need = std::get<qm::rfb::NeedMore>(step.outcome);
    if (need.needed <= buf.size()) __builtin_trap();
    if (fed == size) {
      out.end = qm::rfb::eof_error(need).display();
      return out;
    }
    const std::size_t n = size - fed < piece ? size - fed : piece;
    buf.insert(buf.end(), data + fed, data + fed + n);
    fed += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint16_t w = data[0], h = data[1];
  const std::size_t piece = 1 + data[2] % 17;
  data += 3;
  size -= 3;
  const bool draw = !has_huge_resize(data, size);
  const std::size_t all = size == 0 ? 1 : size;
  if (!draw) {
    // Only the handed-out rectangles can be read without drawing them.
    const Run whole = run(w, h, data, size, all, false, false);
    const Run pieces = run(w, h, data, size, piece, false, false);
    if (whole.events != pieces.events || whole.end != pieces.end) __builtin_trap();
    return 0;
  }
  const Run blitted = run(w, h, data, size, all, false, true);
  const Run whole = run(w, h, data, size, all, true, true);
  const Run pieces = run(w, h, data, size, piece, true, true);
  if (whole.events != blitted.events || whole.end != blitted.end) __builtin_trap();
  if (whole.events != pieces.events || whole.end != pieces.end || whole.pictures != pieces.pictures) __builtin_trap();
  for (std::size_t i = 0; i < blitted.comparable && i < whole.pictures.size(); ++i) {
    if (whole.pictures[i] != blitted.pictures[i]) __builtin_trap();
  }
  return 0;
}
