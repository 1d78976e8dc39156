#pragma once
// A download or print that failed after the user acted, shown over the session for a
// few seconds: the transfers drawer does not open by itself and the print prompt closes
// with its job, so without this the failure would go unseen where the user is looking.
// It stays in the drawer's notices (downloads) and the print board's (prints).

#include <imgui.h>

#include <chrono>
#include <optional>
#include <string>

#include "client/core/base/time.hpp"
#include "client/core/link/session_links.hpp"

namespace qm::native {

inline constexpr std::chrono::seconds kAlertShownFor{6};

struct ShownAlert {
  std::string text;
  std::chrono::milliseconds left{0};  // until it goes
};

// The newest alert of the session's downloads and prints while it is younger than
// kAlertShownFor at `now`. Takes each slot's lock, then each board's, one at a time.
std::optional<ShownAlert> fresh_session_alert(const SessionLinks& links, Instant now);

// Draws the alert at the top centre of the session area (`pos`, `size`), over the
// remote desktop, wrapped to at most 560 points; it takes no clicks.
void session_alert_banner(const ShownAlert& alert, ImVec2 pos, ImVec2 size);

}  // namespace qm::native
