#pragma once
// A scripted spooler for tests: fixed printers, duplex answers and per-call print
// results, and a record of every submitted copy (with the document's bytes as they were
// when submitted).

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>

#include "client/native/platform/spooler.hpp"

namespace qm::native {

class FakeSpooler final : public Spooler {
 public:
  struct Submitted {
    std::string printer;
    SpoolerJobOptions options;
    std::string document;
    std::filesystem::path file;
  };

  std::optional<std::string> list_error;
  std::vector<SpoolerPrinter> printers;
  std::map<std::string, bool> duplex;
  // The result of the n-th print_file call (0-based); calls beyond succeed.
  std::map<std::size_t, SpoolerError> print_failures;

  // Run before each listing, outside the lock: a test makes the spooler hang here.
  std::function<void()> before_list;

  Result<std::vector<SpoolerPrinter>, std::string> list_printers() override {
    if (before_list) before_list();
    std::lock_guard<std::mutex> lock(mutex_);
    if (list_error) return Err{*list_error};
    return printers;
  }
  bool duplex_capable(const std::string& printer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = duplex.find(printer);
    return it != duplex.end() && it->second;
  }
  Result<void, SpoolerError> print_file(const std::string& printer, const std::filesystem::path& file,
                                        const SpoolerJobOptions& options) override {
    std::ifstream in(file, std::ios::binary);
    std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t call = calls_++;
    if (auto it = print_failures.find(call); it != print_failures.end()) return Err{it->second};
    submitted_.push_back({printer, options, std::move(doc), file});
    return {};
  }

  std::vector<Submitted> submitted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return submitted_;
  }
  std::size_t print_calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Submitted> submitted_;
  std::size_t calls_ = 0;
};

}  // namespace qm::native
