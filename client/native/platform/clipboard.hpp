#pragma once
// The local clipboard as the clipboard thread uses it: text, RGBA images and file lists.
// Every call may block for a round trip with the clipboard's owner (bounded by a timeout
// of the implementation), so none of them runs on the GUI thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/core/base/result.hpp"

namespace qm::platform {

// Why a read gave nothing.
struct ReadFailure {
  ReadFailure(std::string t, bool answer = true) : text(std::move(t)), answered(answer) {}  // NOLINT: implicit by design
  std::string text;
  // The clipboard gave this answer (no owner, no such content, too large) and gives it again
  // until it changes. False when no answer came (the owner too slow, an unreadable reply):
  // the same read may succeed later.
  bool answered = true;
};

// A text on its way to or from the clipboard, shared and never changed: the clipboard
// service, the session's clipboard thread and the window's paste keep one copy of a large
// text between them, not one each.
using SharedText = std::shared_ptr<const std::string>;
inline SharedText share_text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// What a text read gives: the text, or for one longer than the implementation keeps, its
// first part, cut at a character boundary; and the whole text's length.
struct ClipboardText {
  SharedText text;        // never null
  std::size_t size = 0;   // bytes of UTF-8 in the whole text
  bool cut() const { return size > text->size(); }
};

struct ClipboardImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // 8-bit RGBA, rows top to bottom
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // Failures mean there is nothing to take: no such content, no owner, a timeout, or
  // content larger than the implementation reads. A text of any length is read (in the
  // part the implementation keeps), never refused for its size.
  virtual Result<ClipboardText, ReadFailure> read_text() = 0;
  virtual Result<ClipboardImage, ReadFailure> read_image() = 0;
  virtual Result<std::vector<std::string>, ReadFailure> read_file_list() = 0;

  // The clipboard keeps `utf8` itself, not a copy.
  virtual Result<void, std::string> write_text(SharedText utf8) = 0;
  virtual Result<void, std::string> write_image(const ClipboardImage& image) = 0;

  // Grows whenever the clipboard may have changed (a new owner, ours included). A caller
  // that saw the same value before reads that all got an answer may skip reading; an
  // implementation that cannot tell gives a new value on every call.
  virtual std::uint64_t change_count() = 0;

  // Has `changed` called (on a thread of the implementation, which may block the call of
  // a later watch_changes until it returns) whenever change_count() grows, so a reader
  // can sleep until then. False when the implementation cannot tell: the reader polls.
  // One listener at a time; an empty one removes it.
  virtual bool watch_changes(std::function<void()> changed) {
    (void)changed;
    return false;
  }
};

}  // namespace qm::platform
