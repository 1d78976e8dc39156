#pragma once
// A player for tests: records what the loop writes and can be told to refuse a start or
// to "exit" so that the next write fails as a real broken pipe would.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/native/platform/audio_player.hpp"

namespace qm::native::platform {

struct FakeAudioPlayerLog {
  std::mutex mutex;
  std::vector<std::string> started;  // program names, in order of successful starts
  std::vector<std::uint8_t> written;
  int stops = 0;
  bool exited = false;  // set by a test: later writes fail

  std::vector<std::uint8_t> bytes() {
    std::lock_guard<std::mutex> lock(mutex);
    return written;
  }
};

class FakeAudioPlayer final : public AudioPlayer {
 public:
  explicit FakeAudioPlayer(std::shared_ptr<FakeAudioPlayerLog> log) : log_(std::move(log)) {}
  Result<void, std::string> write_all(std::span<const std::uint8_t> bytes, const std::function<bool()>& = {}) override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    if (log_->exited) return Err{std::string("Broken pipe (os error 32)")};
    log_->written.insert(log_->written.end(), bytes.begin(), bytes.end());
    return {};
  }
  void stop() override {
    if (stopped_) return;
    stopped_ = true;
    std::lock_guard<std::mutex> lock(log_->mutex);
    ++log_->stops;
  }

 private:
  std::shared_ptr<FakeAudioPlayerLog> log_;
  bool stopped_ = false;
};

class FakeAudioPlayerLauncher final : public AudioPlayerLauncher {
 public:
  // Programs named here fail to start with the given text.
  std::map<std::string, std::string> refuse;
  std::shared_ptr<FakeAudioPlayerLog> log = std::make_shared<FakeAudioPlayerLog>();

  Result<std::unique_ptr<AudioPlayer>, std::string> start(const PlayerCommand& command) override {
    if (auto it = refuse.find(command.program); it != refuse.end()) return Err{it->second};
    {
      std::lock_guard<std::mutex> lock(log->mutex);
      log->started.push_back(command.program);
    }
    return std::unique_ptr<AudioPlayer>(std::make_unique<FakeAudioPlayer>(log));
  }
};

}  // namespace qm::native::platform
