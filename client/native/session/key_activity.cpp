#include "client/native/session/key_activity.hpp"

#include "client/core/base/log.hpp"

namespace qm::native {

void key_activity_frame(KeyActivity& a, double now, std::string_view message) {
  if (!a.any()) return;
  if (!a.since) a.since = now;
  if (now - *a.since < kKeyActivitySeconds) return;
  log::info("quillmarsh", message,
            {{"named", a.named}, {"chords", a.chords}, {"dropped", a.dropped}, {"clipboard", a.clipboard}, {"text", a.text}});
  a = KeyActivity{};
}

}  // namespace qm::native
