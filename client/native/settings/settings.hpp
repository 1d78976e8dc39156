#pragma once
// The two user choices kept across launches, in "settings.json" under
// $XDG_CONFIG_HOME/quillmarsh (or ~/.config/quillmarsh): the downloads folder, and
// whether the "V1 features" panel stays closed at start-up. Every change is a
// read-modify-write of the whole file; a save writes "settings.json.tmp" and renames it
// over "settings.json", so an interrupted save leaves the old file or the new one.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "client/core/base/error.hpp"
#include "client/core/base/result.hpp"

namespace qm::native {

struct PersistedSettings {
  std::optional<std::string> downloads_dir;
  bool suppress_v1_features_on_startup = false;
  friend bool operator==(const PersistedSettings&, const PersistedSettings&) = default;
};

// Files larger than this are not settings files; they load as the defaults.
inline constexpr std::size_t kMaxSettingsBytes = 1 << 20;

// Without XDG_CONFIG_HOME or HOME (as UTF-8) there is no path: loads give the defaults
// and saves succeed without writing.
std::optional<std::string> settings_path();

// The text's settings, or the defaults when the text is not exactly one settings
// record (any fault loses every field).
PersistedSettings parse_settings(std::string_view text);

// The four-line text a save writes.
std::string settings_text(const PersistedSettings& settings);

PersistedSettings load_settings();
Result<void, IoError> save_settings(const PersistedSettings& settings);

// Load, change, save, with the process's other updates kept out meanwhile.
Result<void, IoError> update_settings(const std::function<void(PersistedSettings&)>& change);

// Updates for a caller that must not wait for the disk (the GUI thread): a worker thread
// of the saver's own makes each as update_settings does, in turn with every other update.
// One slot: an update handed in while the one before still waits for its turn takes its
// place, so the latest choice wins. The caller's failure handler runs on the worker.
class SettingsSaver {
 public:
  using Change = std::function<void(PersistedSettings&)>;
  using Failed = std::function<void(const IoError&)>;

  SettingsSaver() = default;
  // Waits for the update under way, if any; the one still waiting is dropped.
  ~SettingsSaver();
  SettingsSaver(const SettingsSaver&) = delete;
  SettingsSaver& operator=(const SettingsSaver&) = delete;

  void save(Change change, Failed failed);
  // Waits up to `bound` until every update handed in is made. False when one is still
  // waiting for the disk: given up on, it leaves the file as it was, since a save renames
  // a whole new file over the old one.
  bool wait_saved(std::chrono::milliseconds bound);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::pair<Change, Failed>> next_;
  bool saving_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace qm::native
