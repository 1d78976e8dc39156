#pragma once
// What the keyboard sent to a remote machine, as the log keeps it: counts by kind over an
// interval, one line at most every ten seconds. No key, character, length or time of a
// single keystroke reaches the log at any level, for what is typed there may be a
// password. Typed text and Shift are not even counted: a count of characters or of
// shifted keys per interval would give a secret's length and case away.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "client/core/base/log.hpp"

namespace qm::native {

inline constexpr double kKeyActivitySeconds = 10.0;

struct KeyActivity {
  std::uint32_t named = 0;      // named keys pressed (Enter, Tab, arrows, ...)
  std::uint32_t chords = 0;     // presses sent with a shortcut modifier held
  std::uint32_t dropped = 0;    // presses that had nothing to send
  std::uint32_t clipboard = 0;  // copy, cut and paste
  bool text = false;            // text was typed
  std::optional<double> since;  // frame time (seconds) of the interval's first count

  bool any() const { return named != 0 || chords != 0 || dropped != 0 || clipboard != 0 || text; }
};

// Starts the interval at `now` when this frame counted the first event of one, and once
// the interval is over writes "{message} named=.. chords=.. dropped=.. clipboard=..
// text=.." at INFO (after `context`, such as the route the keys went to) and starts
// afresh. Call once a frame, after counting. Gives the seconds until counts still held
// are due, for a frame then (an idle window draws none).
std::optional<double> key_activity_frame(KeyActivity& activity, double now, std::string_view message,
                                         std::vector<log::Field> context = {});

}  // namespace qm::native
