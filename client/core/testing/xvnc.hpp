#pragma once
// Real RFB servers for end-to-end tests, each listening on a free loopback port without a
// password and stopped with its process: a TigerVNC Xvnc or a TightVNC one on a free
// display, and QEMU's built-in VNC server showing a PC without disks (its BIOS screen). Plus small helpers
// that run X clients (xdotool, xclip, ImageMagick, xev) against a display, always with an
// argument list.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::testing {

struct CommandResult {
  int exit_code = -1;  // -1: could not start, or killed after the time limit
  std::string out;
};

// Runs argv[0] (looked up on PATH) with DISPLAY set, feeding `input` on its standard
// input, and returns its exit code and standard output. Killed after `limit_s`.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& display,
                          const std::string& input = {}, int limit_s = 30);

// As run_command, with standard output discarded, for programs that leave a child
// behind holding it (xclip keeps serving its selection). Returns the exit code.
int run_quiet(const std::vector<std::string>& argv, const std::string& display, const std::string& input = {},
              int limit_s = 30);

// Starts a program in the background with DISPLAY set and its standard output going
// to `out_path`. Returns its process id, or -1.
pid_t spawn_background(const std::vector<std::string>& argv, const std::string& display, const std::string& out_path);
// Ends a process started here and reaps it.
void stop_process(pid_t pid);

bool have_program(const std::string& name);

// TightVNC 1.3's Xvnc (Xtightvnc): an older server, which ends the connection on a client
// message it does not know, SetDesktopSize among them.
struct TightVncServer {};

class Xvnc {
 public:
  // Starts Xvnc with -geometry WxH -depth 24 -SecurityTypes None and `extra` options.
  Xvnc(std::uint16_t width, std::uint16_t height, const std::vector<std::string>& extra = {});
  // Starts Xtightvnc at WxH, depth 24, without a password, its fonts the bitmaps of
  // xfonts-base alone (it cannot start without the font "fixed").
  Xvnc(TightVncServer, std::uint16_t width, std::uint16_t height);
  ~Xvnc();
  Xvnc(const Xvnc&) = delete;
  Xvnc& operator=(const Xvnc&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& display() const { return display_; }
  std::uint16_t port() const { return port_; }
  // Ends the server (its clients see the connection close).
  void stop();

  // The whole screen as RGB bytes, from ImageMagick's import; empty on failure.
  std::vector<std::uint8_t> screenshot_rgb(unsigned width, unsigned height) const;
  // The screen size xdpyinfo reports, as "WxH".
  std::string dimensions() const;

 private:
  // Starts `program` (either server takes the same display, port and interface options)
  // on a free display number and port, with `options`.
  void start(const std::string& program, const std::vector<std::string>& options);

  pid_t pid_ = -1;
  std::string display_;
  std::uint16_t port_ = 0;
};

// x11vnc serving an X display that is already there (its keys are the display's own,
// pressed and released through XTEST): unlike Xvnc it keeps a departing client's keys
// down, so it shows what a client left held.
class X11vnc {
 public:
  explicit X11vnc(const std::string& display);
  ~X11vnc();
  X11vnc(const X11vnc&) = delete;
  X11vnc& operator=(const X11vnc&) = delete;

  bool ok() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// The keycodes held down on `display` (XQueryKeymap); nothing when it cannot be opened.
std::optional<std::vector<int>> keys_down_on(const std::string& display);

// qemu-system-x86_64 with no display of its own, no default devices and a standard VGA
// card, whose BIOS finds nothing to boot and says so. Its server answers each
// SetDesktopSize with an ExtendedDesktopSize rectangle, announced or not (and, announced,
// sends one of its size at the start).
class QemuVnc {
 public:
  QemuVnc();
  ~QemuVnc();
  QemuVnc(const QemuVnc&) = delete;
  QemuVnc& operator=(const QemuVnc&) = delete;

  bool ok() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }
  // How long it took from the start until its port took connections.
  std::chrono::milliseconds start_time() const { return start_time_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::chrono::milliseconds start_time_{0};
};

}  // namespace qm::testing
