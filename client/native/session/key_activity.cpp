/*
 * Turns the counts a caller gathers in a KeyActivity into one log line per interval, then clears
 * them.
 */
#include "client/native/session/key_activity.hpp"

#include "client/core/base/log.hpp"

namespace qm::native {

std::optional<double> key_activity_frame(KeyActivity& a, double now, std::string_view message,
                                         std::vector<log::Field> context) {
  if (!a.any()) return std::nullopt;
  if (!a.since) a.since = now;
  // Counts begun at 100.0 and looked at again at 103.5 give 6.5 seconds.
  if (now - *a.since < kKeyActivitySeconds) return kKeyActivitySeconds - (now - *a.since);
  std::vector<log::Field> fields = std::move(context);
  fields.insert(fields.end(), {{"named", a.named},
                               {"chords", a.chords},
                               {"dropped", a.dropped},
                               {"clipboard", a.clipboard},
                               {"text", a.text}});
  log::event(log::Level::Info, "quillmarsh", message, fields);
  // Clears `since` too, so the next counted frame starts a new interval.
  a = KeyActivity{};
  return std::nullopt;
}

}  // namespace qm::native
