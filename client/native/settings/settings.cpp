/*
 * Loads and saves the settings as JSON, on the caller's thread or on a saver's worker. Loading
 * goes from path to text to record and falls back to the defaults; saving goes from text to
 * temporary file, fsync and rename. update_settings does both under one process-wide mutex, which
 * the worker takes too. SettingsSaver's own mutex guards only its slot and flags and is free
 * during disk work.
 */
#include "client/native/settings/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "client/core/base/env.hpp"
#include "client/core/json/json.hpp"
#include "client/core/base/small_file.hpp"

namespace qm::native {

// Field order matters: a JSON array is read by position, the folder first and the flag second.
constexpr auto json_record(json::For<PersistedSettings>) {
  return json::record<PersistedSettings>(
      "PersistedSettings", json::field<&PersistedSettings::downloads_dir>("downloads_dir"),
      // An older name of the same choice is still read; both in one file is a duplicate.
      json::field<&PersistedSettings::suppress_v1_features_on_startup>("suppress_v1_features_on_startup")
          .alias("suppress_v2_features_on_startup")
          .or_default());
}

namespace {

std::string path_append(const std::string& base, std::string_view component) {
  if (base.empty() || base.back() == '/') return base + std::string(component);
  return base + "/" + std::string(component);
}

Err<IoError> errno_error() { return Err{IoError::from_errno(errno)}; }

// mkdir -p; folders that exist are fine.
Result<void, IoError> create_parents(const std::string& file) {
  std::size_t slash = file.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  std::string dir = file.substr(0, slash);
  std::size_t pos = 0;
  while (true) {
    std::size_t next = dir.find('/', pos + 1);
    std::string partial = dir.substr(0, next);
    // Makes each prefix in turn: "/x", "/x/cfg", "/x/cfg/quillmarsh". A plain file in the way
    // gives EEXIST too, hence the stat after the loop.
    if (!partial.empty() && ::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return errno_error();
    if (next == std::string::npos) break;
    pos = next;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno_error();
  if (!S_ISDIR(st.st_mode)) return Err{IoError::from_errno(ENOTDIR)};
  return {};
}

std::mutex& update_mutex() {
  static std::mutex* m = new std::mutex();  // detached threads may save while the process exits
  return *m;
}

}  // namespace

std::optional<std::string> settings_path() {
  std::optional<std::string> base;
  if (auto xdg = env_var("XDG_CONFIG_HOME")) {
    base = *xdg;
  } else if (auto home = env_var("HOME")) {
    base = path_append(*home, ".config");
  } else {
    return std::nullopt;
  }
  return path_append(path_append(*base, "quillmarsh"), "settings.json");
}

PersistedSettings parse_settings(std::string_view text) {
  if (!is_valid_utf8(text)) return {};
  auto parsed = json::read_text<PersistedSettings>(text);
  if (!parsed.ok()) return {};
  return std::move(parsed).value();
}

std::string settings_text(const PersistedSettings& s) {
  std::string dir = "null";
  if (s.downloads_dir) {
    dir.clear();
    json::Writer(dir).string(*s.downloads_dir);
  }
  return "{\n  \"downloads_dir\": " + dir + ",\n  \"suppress_v1_features_on_startup\": " +
         (s.suppress_v1_features_on_startup ? "true" : "false") + "\n}";
}

PersistedSettings load_settings() {
  auto path = settings_path();
  if (!path) return {};
  auto text = read_small_file(*path, SmallFileLimits{kMaxSettingsBytes});
  if (!text) return {};
  return parse_settings(*text);
}

Result<void, IoError> save_settings(const PersistedSettings& s) {
  auto path = settings_path();
  if (!path) return {};
  if (auto made = create_parents(*path); !made.ok()) return made;
  // Checked before the temporary file is opened, so a refused path leaves both files alone; the
  // folder has been made by then.
  if (s.downloads_dir && !is_valid_utf8(*s.downloads_dir)) {
    return Err{IoError(IoErrorKind::InvalidData, "path contains invalid UTF-8 characters")};
  }
  std::string text = settings_text(s);
  std::string tmp = path->substr(0, path->size() - std::string_view("json").size()) + "json.tmp";
  // O_TRUNC clears what a failed save left here, and O_NOFOLLOW fails the open when the last
  // component is a symbolic link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno_error();
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto err = errno_error();
      ::close(fd);
      return err;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // On disk before the rename, so a crash cannot leave an empty "settings.json".
  int synced = ::fsync(fd);
  // Kept because close may overwrite errno; close runs even after a failed fsync, so the
  // descriptor is released.
  int sync_errno = errno;
  if (::close(fd) != 0) return errno_error();
  if (synced != 0) return Err{IoError::from_errno(sync_errno)};
  if (::rename(tmp.c_str(), path->c_str()) != 0) return errno_error();
  return {};
}

// The lock is held while `change` runs and the mutex is not recursive, so `change` must not call
// update_settings itself.
Result<void, IoError> update_settings(const std::function<void(PersistedSettings&)>& change) {
  std::lock_guard lock(update_mutex());
  PersistedSettings s = load_settings();
  change(s);
  return save_settings(s);
}

SettingsSaver::~SettingsSaver() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    next_.reset();
  }
  changed_.notify_all();
  // Joined with mutex_ free, since run() needs it to finish the update under way and see
  // stopping_.
  if (worker_.joinable()) worker_.join();
}

void SettingsSaver::save(Change change, Failed failed) {
  {
    std::lock_guard lock(mutex_);
    // A waiting pair that is replaced goes with its handler: neither is called.
    next_.emplace(std::move(change), std::move(failed));
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
  }
  changed_.notify_all();
}

bool SettingsSaver::wait_saved(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  // True means nothing waits or runs, which also holds after a failed save; the failure itself
  // goes only to the handler.
  return changed_.wait_for(lock, bound, [&] { return !next_ && !saving_; });
}

void SettingsSaver::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return next_ || stopping_; });
    if (!next_) return;
    auto [change, failed] = std::move(*next_);
    next_.reset();
    // Set under the same lock that empties the slot, so wait_saved cannot find both clear before
    // the save is done.
    saving_ = true;
    lock.unlock();
    auto saved = update_settings(change);
    // mutex_ is free here, so the handler may hand in another update with save().
    if (!saved.ok() && failed) failed(saved.error());
    lock.lock();
    saving_ = false;
    changed_.notify_all();
  }
}

}  // namespace qm::native
