#pragma once
// A window manager that lets the first full-screen requests go by, as a busy desktop's
// may lose one: the window is left as it was and its _NET_WM_STATE says nothing. Any
// later request is granted as openbox grants it (the window covers its screen, its state
// says so) and leaving full screen gives the window its place and size back. Otherwise
// it maps and places windows where they ask, gives a new window the focus and draws no
// frames (so a window's geometry is its client area). It runs on a thread of its own,
// on a connection of its own, until it is destroyed.

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "client/native/testing/x11_harness.hpp"

struct _XDisplay;
union _XEvent;

namespace qm::native::test {

class StubbornWm {
 public:
  // `ignored`: how many requests to enter full screen go by before one is granted.
  StubbornWm(const XvfbDisplay& display, std::size_t ignored = 1);
  ~StubbornWm();
  StubbornWm(const StubbornWm&) = delete;
  StubbornWm& operator=(const StubbornWm&) = delete;

  // Managing the display (no other window manager was).
  bool ok() const { return display_ != nullptr; }
  // Requests to enter full screen so far, the ignored ones included.
  std::size_t full_screen_requests() const;
  // Full-screen requests of any kind, in order: "add", "remove", "toggle"; a request
  // let go by is "add (ignored)".
  std::string requests() const;

 private:
  void run();
  void handle(_XEvent& e);
  void set_full_screen(unsigned long window, bool on);

  _XDisplay* display_ = nullptr;
  int wake_[2] = {-1, -1};
  std::thread loop_;
  std::size_t ignored_ = 0;
  struct Geometry {
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
  };
  std::map<unsigned long, Geometry> saved_;  // what the windows held in full screen had before
  unsigned long state_ = 0, full_screen_ = 0, extents_ = 0;  // atoms

  mutable std::mutex mutex_;
  std::size_t enter_requests_ = 0;
  std::string requests_;
};

}  // namespace qm::native::test
