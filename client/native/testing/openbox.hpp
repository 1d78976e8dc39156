#pragma once
// The window manager of the window tests that need one (full screen, focus and placement
// as a desktop has them): openbox without decorations, so a window's geometry is its
// client area; a new window takes the focus and the pointer never moves it; one desktop.

#include <string>

#include "client/native/testing/helper_process.hpp"
#include "client/native/testing/x11_harness.hpp"

namespace qm::native::test {

// The rc file's text. `full_screen_key`: Super+F11 toggles full screen, the user's way
// out of a full-screen session window.
inline std::string openbox_rc(bool full_screen_key = false) {
  std::string rc = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy></placement>
  <desktops><number>1</number></desktops>
)";
  if (full_screen_key) {
    rc += R"(  <keyboard>
    <keybind key="W-F11"><action name="ToggleFullscreen"/></keybind>
  </keyboard>
)";
  }
  rc += R"(  <applications>
    <application class="*"><decor>no</decor></application>
  </applications>
</openbox_config>
)";
  return rc;
}

// Openbox on `display` with its rc file and output in `folder` (openbox-rc.xml, wm.txt),
// ended by its process id when the test is done. The constructor returns once openbox
// manages the display: a window mapped before that is adopted by openbox later, and a
// busy machine can start the client first.
class Openbox {
 public:
  Openbox(const XvfbDisplay& display, const std::string& folder, bool full_screen_key = false)
      : proc_(command(folder, full_screen_key), {{"DISPLAY", display.name()}}, folder + "/wm.txt") {
    ready_ = proc_.ok() && eventually([&] {
               auto root = run_capture({"xprop", "-display", display.name(), "-root", "_NET_SUPPORTING_WM_CHECK"});
               return root && root->find("window id #") != std::string::npos;
             });
  }

  // Started, and managing the display.
  bool ok() const { return ready_; }

 private:
  // Writes the rc file and gives the command line that reads it.
  static std::vector<std::string> command(const std::string& folder, bool full_screen_key) {
    write_text(folder + "/openbox-rc.xml", openbox_rc(full_screen_key));
    return {"openbox", "--config-file", folder + "/openbox-rc.xml"};
  }

  Proc proc_;
  bool ready_ = false;
};

// Where a test of the whole program in a window starts: its own Xvfb, a private folder,
// openbox managing the display, and the settings of a client that has seen the "V1
// features" window, so that it does not come up over the screens. `full_screen_key` as
// for Openbox.
struct ManagedDisplay {
  explicit ManagedDisplay(bool full_screen_key = false) : wm(display, dir.path(), full_screen_key) {
    write_v1_features_seen(dir.path());
  }
  bool ok() const { return display.ok() && wm.ok(); }

  XvfbDisplay display;
  TempDir dir;
  Openbox wm;
};

}  // namespace qm::native::test
