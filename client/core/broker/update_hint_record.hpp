#pragma once
// The update notice's record: which version runs, which one the broker recommends and
// where to get it. Kept apart from the call that fetches it, so the screens can hold it
// without the HTTP client.

#include <optional>
#include <string>

namespace qm::broker {

struct UpdateHint {
  std::string running_version;
  std::string recommended_version;
  std::string download_page;
  std::optional<std::string> metadata_url;
  bool dismissed = false;
  friend bool operator==(const UpdateHint&, const UpdateHint&) = default;
};

}  // namespace qm::broker
