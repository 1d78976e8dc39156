#pragma once
// The X11 CLIPBOARD selection, served by a thread of our own with its own display
// connection and a hidden window:
// - reads ask the owner for UTF8_STRING (then STRING), image/png or text/uri-list and wait
//   for the answer (direct or INCR), refusing an image or file list larger than its bound
//   as soon as its size is known; a text of any size is read to its end, its first bytes
//   up to the text bound kept and the rest only counted;
// - writes take ownership and answer other programs' requests (TARGETS, the text targets,
//   image/png) for as long as we own the selection, with INCR for large content;
// - XFixes owner-change events drive change_count(), so an unchanged clipboard costs no
//   round trip.
// The display is the one named by DISPLAY. Callers on any thread; one request at a time.

#include <memory>

#include "client/native/platform/clipboard.hpp"

namespace qm::platform {

class LinuxClipboard final : public Clipboard {
 public:
  struct Limits {
    // What a text read keeps: the whole RFB cut text of any text up to this size.
    std::size_t text_bytes = 16u << 20;
    std::size_t png_bytes = 32u << 20;
    std::size_t uri_list_bytes = 1u << 20;
  };

  // Opens the display and starts the service thread; an error when there is no display.
  static Result<std::unique_ptr<LinuxClipboard>, std::string> open(Limits limits);
  static Result<std::unique_ptr<LinuxClipboard>, std::string> open() { return open(Limits{}); }
  ~LinuxClipboard() override;

  Result<ClipboardText, ReadFailure> read_text() override;
  Result<ClipboardImage, ReadFailure> read_image() override;
  Result<std::vector<std::string>, ReadFailure> read_file_list() override;
  Result<void, std::string> write_text(SharedText utf8) override;
  Result<void, std::string> write_image(const ClipboardImage& image) override;
  // Offers local paths as text/uri-list (used by tests and by the window's own copy).
  Result<void, std::string> write_file_list(const std::vector<std::string>& paths);
  std::uint64_t change_count() override;
  // With XFixes only (without it every change_count() is a change).
  bool watch_changes(std::function<void()> changed) override;

  struct Impl;

 private:
  explicit LinuxClipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The process's clipboard service, opened on first use and kept for the process (a
// selection we own must outlive the session that wrote it). Null when there is no display.
Clipboard* shared_linux_clipboard();

}  // namespace qm::platform
