/*
 * Builds a session's parts from a ServerInit of the given size and keeps both ends of its queues:
 * the code under test gets the handle, and take() empties the receiving ends into text. describe()
 * words pointer and key commands through the same key() and ptr() that a test can call for the
 * lines it expects, so both sides share one format. The probe owns the parts, so a reference from
 * its accessors must not outlive it.
 */
#pragma once
// A real RfbSessionHandle whose queues the test reads instead of an RFB writer: every
// command the view queues comes out as one short line ("key 0xFFE3 down",
// "ptr 960,540 1", "cut hello", "size 1500x1050 screens 0", "refresh 1920x1080", "finish").

#include <cstdio>
#include <string>
#include <vector>

#include "client/core/rfb/rfb_session.hpp"

namespace qm::native::test {

class RfbProbe {
 public:
  explicit RfbProbe(std::uint16_t width = 1920, std::uint16_t height = 1080) {
    rfb::ServerInit init;
    init.width = width;
    init.height = height;
    parts_ = rfb::detail::make_session_parts(init, 4);
  }

  const rfb::RfbSessionHandle& handle() const { return parts_.handle; }
  rfb::RfbSessionHandle& handle() { return parts_.handle; }
  rfb::GuardedFramebuffer& framebuffer() { return *parts_.handle.framebuffer; }
  const rfb::SharedFramebuffer& shared_framebuffer() const { return parts_.handle.framebuffer; }
  rfb::RfbStats& stats() { return *parts_.handle.stats; }

  // Everything queued since the last call, in order; cut texts after the commands.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (;;) {
      auto r = parts_.input_rx.try_recv();
      if (!r.ok()) break;
      out.push_back(describe(r.value()));
    }
    // Cut texts have a queue of their own, so the result does not tell whether one was queued
    // before or after a command.
    for (;;) {
      auto r = parts_.cut_text_rx.try_recv();
      if (!r.ok()) break;
      out.push_back("cut " + r.value());
    }
    return out;
  }

  static std::string key(std::uint32_t keysym, bool down) {
    char buf[64];
    // Upper-case hex without padding: keysym 0x61 released gives "key 0x61 up".
    std::snprintf(buf, sizeof buf, "key 0x%X %s", keysym, down ? "down" : "up");
    return buf;
  }
  static std::string ptr(unsigned x, unsigned y, unsigned mask) {
    return "ptr " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(mask);
  }

 private:
  static std::string describe(const rfb::RfbInput& in) {
    if (const auto* p = std::get_if<rfb::RfbInput::Pointer>(&in.command)) return ptr(p->x, p->y, p->buttons);
    if (const auto* k = std::get_if<rfb::RfbInput::Key>(&in.command)) return key(k->keysym, k->down);
    if (const auto* s = std::get_if<rfb::RfbInput::SetDesktopSize>(&in.command)) {
      std::string t = "size " + std::to_string(s->width) + "x" + std::to_string(s->height) + " screens " +
                      std::to_string(s->screens.size());
      // One screen with id 1 at the origin adds " {1 0,0 1500x1050 0}", the last number being its
      // flags.
      for (const auto& sc : s->screens) {
        t += " {" + std::to_string(sc.id) + " " + std::to_string(sc.x) + "," + std::to_string(sc.y) + " " +
             std::to_string(sc.width) + "x" + std::to_string(sc.height) + " " + std::to_string(sc.flags) + "}";
      }
      return t;
    }
    if (std::holds_alternative<rfb::RfbInput::Finish>(in.command)) return "finish";
    // std::get throws on any other alternative, so a new kind of command needs its own branch
    // above.
    const auto& f = std::get<rfb::RfbInput::FullRefresh>(in.command);
    return "refresh " + std::to_string(f.width) + "x" + std::to_string(f.height);
  }

  rfb::detail::SessionQueues parts_;
};

}  // namespace qm::native::test
