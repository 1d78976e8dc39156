// Feeds the server-message reader arbitrary server bytes after the handshake, whole
// and in pieces, and draws what it yields into a framebuffer. Both feedings must give
// the same events and the same end.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "client/core/rfb/framebuffer.hpp"
#include "client/core/rfb/rfb_reader.hpp"

namespace {

using qm::rfb::ServerEvent;

struct Run {
  std::vector<std::string> events;
  std::string end;
};

std::string describe(const ServerEvent& ev) {
  if (const auto* u = std::get_if<qm::rfb::FramebufferUpdateEvent>(&ev)) {
    std::string s = "u" + std::to_string(u->rects.size());
    if (u->resize) s += "r" + std::to_string(u->resize->width) + "x" + std::to_string(u->resize->height);
    for (const auto& r : u->rects) s += "," + std::to_string(r.pixels.size());
    return s;
  }
  if (const auto* d = std::get_if<qm::rfb::DesktopSizeEvent>(&ev)) {
    return "d" + std::to_string(d->size.width) + "x" + std::to_string(d->size.height);
  }
  if (const auto* c = std::get_if<qm::rfb::CutTextEvent>(&ev)) return "c" + std::to_string(c->bytes.size());
  return "b";
}

Run run(std::uint16_t w, std::uint16_t h, const std::uint8_t* data, std::size_t size, std::size_t piece, bool draw) {
  Run out;
  qm::rfb::ServerMessageReader reader(w, h);
  qm::rfb::Framebuffer fb(w, h);
  std::vector<std::uint8_t> buf;
  std::size_t fed = 0;
  for (;;) {
    auto step = reader.step(buf);
    if (step.consumed > buf.size()) __builtin_trap();
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(step.consumed));
    if (auto* ev = std::get_if<ServerEvent>(&step.outcome)) {
      out.events.push_back(describe(*ev));
      if (draw) {
        if (auto* u = std::get_if<qm::rfb::FramebufferUpdateEvent>(ev)) {
          // Keep the fuzzer's memory small: huge resizes are only counted.
          if (u->resize && std::size_t{u->resize->width} * u->resize->height <= (1u << 22)) {
            fb.resize(u->resize->width, u->resize->height);
          }
          for (const auto& r : u->rects) qm::rfb::blit_rect(fb, r);
          reader.recycle(std::move(u->rects));
        } else if (auto* d = std::get_if<qm::rfb::DesktopSizeEvent>(ev)) {
          if (std::size_t{d->size.width} * d->size.height <= (1u << 22)) fb.resize(d->size.width, d->size.height);
        }
      }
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
  const Run whole = run(w, h, data, size, size == 0 ? 1 : size, true);
  const Run pieces = run(w, h, data, size, piece, false);
  if (whole.events != pieces.events || whole.end != pieces.end) __builtin_trap();
  return 0;
}
