#pragma once
// Runs the real client under its own Xvfb display: starts the display and the binary
// with a private environment, finds the window, drives it with xdotool and reads it
// back through screenshots (ImageMagick's import) and the log file. Every wait polls
// with a generous limit; nothing here measures time as a pass criterion.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/core/testing/eventually.hpp"
#include "client/native/testing/temp_dir.hpp"

namespace qm::native::test {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};
std::string to_string(Rgb c);

inline constexpr Rgb kDeep{0x0f, 0x3b, 0x2a};
inline constexpr Rgb kPaper{0xfb, 0xfd, 0xfb};
inline constexpr Rgb kInk{0x13, 0x21, 0x1c};
inline constexpr Rgb kAlert{0xa1, 0x3b, 0x2a};
inline constexpr Rgb kAccent{0x15, 0x55, 0x3d};
inline constexpr Rgb kLine{0xdf, 0xe8, 0xe3};
inline constexpr Rgb kTint{0xee, 0xf5, 0xf1};

bool near(Rgb a, Rgb b, int tolerance);

using qm::testing::eventually;

// Runs a program with an argument list (no shell); its standard output, or nothing when
// it could not run or failed.
std::optional<std::string> run_capture(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

// A private Xvfb on a display number it takes itself, so that tests running in parallel
// never share one; stopped (by its process id) on destruction.
class XvfbDisplay {
 public:
  // `extra`: Xvfb's options besides (such as "-extension", "GLX"); `screen`: its one
  // screen, "WxHxDEPTH".
  explicit XvfbDisplay(const std::vector<std::string>& extra = {}, const std::string& screen = "1280x1024x24");
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  bool ok() const { return pid_ > 0; }
  // Kills the server with SIGKILL, as a crash would end it, and reaps it.
  void kill_now();
  const std::string& name() const { return name_; }  // ":N"

 private:
  std::string name_;
  pid_t pid_ = -1;
};

// A screenshot of the whole display.
class Screenshot {
 public:
  static std::optional<Screenshot> take(const XvfbDisplay& display, const std::string& save_as = {});
  Rgb at(int x, int y) const;
  int width() const { return w_; }
  int height() const { return h_; }

 private:
  std::vector<std::uint8_t> rgba_;
  int w_ = 0, h_ = 0;
};

struct Span {
  int start = 0;
  int length = 0;
};

struct WindowRect {
  std::string id;
  int x = 0, y = 0, width = 0, height = 0;
};

// What the central panel shows, told from its colours alone.
enum class ScreenKind { Unknown, SignIn, Connecting, EndedSignedOut, EndedDisconnected };
const char* to_string(ScreenKind k);

struct ScreenLook {
  ScreenKind kind = ScreenKind::Unknown;
  bool header = false;        // the deep header band across the top
  bool v1_window = false;     // the "V1 features" window is open over the screen
  Span button;                 // the widest deep-filled button (x extent)
  int button_top = -1;        // its top row
  int button_height = 0;
};

// The client's window once its first screen came: the window, the last screenshot taken
// and what it showed.
struct OpenedWindow {
  std::optional<WindowRect> window;
  std::optional<Screenshot> shot;
  ScreenLook look;
  ScreenKind wanted = ScreenKind::SignIn;
  bool ok() const { return window && look.kind == wanted; }
  // Why it is not ok(), for a test's failure message.
  std::string failure() const;
};

// The environment the client runs with on `display`: its folders for state, settings and
// home under `root` (root/state, root/config, root/home), the machine's log settings
// cleared, SDL on X11 with software GL.
std::map<std::string, std::string> client_env(const XvfbDisplay& display, const std::string& root);

// Polls for the client's window on `display` until `limit` passes or `gone` holds, and
// gives it the keyboard focus once found.
std::optional<WindowRect> wait_for_client_window(const XvfbDisplay& display, std::chrono::milliseconds limit,
                                                 const std::function<bool()>& gone = {});

// Waits for the client's window on `display`, moves the pointer off it (so no hover
// colours) and takes screenshots until it shows `kind`. `save_as`: where every
// screenshot is saved, when given.
OpenedWindow open_at(const XvfbDisplay& display, ScreenKind kind, const std::string& save_as = {},
                     const std::function<bool()>& gone = {});

// Types `server`, `user` and `password` into the sign-in form `opened` shows (the server
// field's default replaced) and presses its button; the filled form's screenshot is saved
// as `save_as`, when given. `key_before_connect`: a key pressed after the password, before
// the click on the button. With `client_log` (the client's log so far), it also waits for
// the client to take the sign-in, and says what the window showed when it did not.
// Empty, or what failed.
std::string sign_in(const XvfbDisplay& display, const OpenedWindow& opened, const std::string& server,
                    const std::string& user, const std::string& password, const std::string& save_as = {},
                    const std::string& key_before_connect = {},
                    const std::function<std::string()>& client_log = {});

// The log file of the newest start in `log_dir` (quillmarsh-client-startup-<secs>.log).
std::optional<std::string> newest_start_log(const std::string& log_dir);

// The settings file of a client that has shown its "V1 features" window before, so the
// window does not come up on start; no downloads folder chosen.
inline constexpr const char* kV1FeaturesSeenSettings =
    "{\n  \"downloads_dir\": null,\n  \"suppress_v1_features_on_startup\": true\n}";
// Writes them as the settings of the client whose folders are under `root` (see ClientRun).
void write_v1_features_seen(const std::string& root);

// One run of the client binary with its own folders for state, settings and home.
class ClientRun {
 public:
  // `root`: a private folder; the client's XDG_STATE_HOME is root/state, its
  // XDG_CONFIG_HOME root/config, its HOME root/home.
  ClientRun(const XvfbDisplay& display, std::string root, std::vector<std::string> args = {},
            std::map<std::string, std::string> extra_env = {});
  ~ClientRun();
  ClientRun(const ClientRun&) = delete;
  ClientRun& operator=(const ClientRun&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running();
  // Polls for the client's window; gives it the keyboard focus once found.
  std::optional<WindowRect> wait_for_window();
  // The window, once it shows `kind` (by default the sign-in form); see open_at().
  OpenedWindow open_at(ScreenKind kind = ScreenKind::SignIn, const std::string& save_as = {});
  OpenedWindow open_at_sign_in(const std::string& save_as = {}) { return open_at(ScreenKind::SignIn, save_as); }
  // Signs in on the form `opened` shows; see test::sign_in().
  std::string sign_in(const OpenedWindow& opened, const std::string& server, const std::string& user,
                      const std::string& password) {
    return test::sign_in(display_, opened, server, user, password, {}, {}, [this] { return log_text(); });
  }
  // Opens the window at its sign-in form (into `opened`) and signs in there: empty when
  // both went through, else why not (with what the client wrote to standard error).
  std::string open_and_sign_in(OpenedWindow& opened, const std::string& server, const std::string& user,
                               const std::string& password);
  // Closes the window as a window manager would (WM_DELETE_WINDOW) and waits for exit.
  std::optional<int> close_and_wait();
  void kill_now();

  std::string log_dir() const { return root_ + "/state/Quillmarsh/logs"; }
  std::string settings_file() const { return root_ + "/config/quillmarsh/settings.json"; }
  // The newest start's log (a test may start the client again in the same folder), empty
  // when none.
  std::string log_text() const;
  std::optional<std::string> log_file() const;
  bool wait_for_log(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // Input, in coordinates relative to the window's client area.
  void click(const WindowRect& w, int x, int y);
  void type(const std::string& text);
  void key(const std::string& keysym);  // "ctrl+a", "Tab", ...
  void move_pointer_away(const WindowRect& w);
  // Clicks the text field centred at (x, y) and selects the text it holds, so that what is
  // typed next replaces it; see select_field_text().
  bool replace_field_text(const WindowRect& w, int x, int y);

 private:
  const XvfbDisplay& display_;
  std::string root_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

// Moves the pointer (absolute coordinates) and waits until it has moved.
void move_pointer(const XvfbDisplay& display, int x, int y);

// The x-extent of a run of `colour` on row y (within the window), widest run first.
std::vector<Span> row_runs(const Screenshot& s, const WindowRect& w, int y, Rgb colour, int tolerance);
std::vector<Span> column_runs(const Screenshot& s, const WindowRect& w, int x, Rgb colour, int tolerance);
int count_colour(const Screenshot& s, const WindowRect& w, int x0, int y0, int x1, int y1, Rgb colour, int tolerance);

ScreenLook look_at(const Screenshot& s, const WindowRect& w);

// Clicks the text field centred at (x, y) in `w` and selects its text with Ctrl+A, waiting
// until the selection shows. The field takes the keyboard on a frame after the click, and a
// loaded machine can hand the client Ctrl+A before that frame: it is sent again until the
// highlight is there. False when the field never showed a selection (or holds no text).
bool select_field_text(const XvfbDisplay& display, const WindowRect& w, int x, int y,
                       std::chrono::milliseconds limit = std::chrono::seconds(30));

// Takes screenshots until `w` shows `kind`, within `limit`; the last screenshot and what
// it showed are left in `shot` and `look`. False when the screen never came.
// `save_as`: where each screenshot is saved, when given; `settled`, when given, must hold
// for the screenshot too (a screen that has finished answering what came before).
bool wait_for_screen(const XvfbDisplay& display, const WindowRect& w, ScreenKind kind, std::optional<Screenshot>& shot,
                     ScreenLook& look, std::chrono::milliseconds limit = std::chrono::seconds(60),
                     const std::string& save_as = {},
                     const std::function<bool(const Screenshot&, const ScreenLook&)>& settled = {});

std::string read_text(const std::string& path);
// How many times `needle` occurs in `text`, overlaps included.
std::size_t occurrences(const std::string& text, const std::string& needle);
void write_text(const std::string& path, const std::string& text);

// The path of the client binary in this build tree.
std::string client_binary();

// Where a test saves a screenshot to look at: <build>/Testing/gui-shots/<name>.png.
std::string shot_path(const std::string& name);

// A window's position and size on `display` (":N"), from xdotool.
std::optional<WindowRect> window_geometry(const std::string& display, const std::string& id);

// Whether the window manager holds the window in its full-screen state (its size alone
// can reach the screen's before the state is set, and Super+F11 toggles the state).
bool wm_full_screen(const std::string& display, const std::string& id);

// Waits until the window `w` covers the whole 1280 x 1024 display, as a session's window
// does under a window manager: its geometry then, or nothing when it never did.
std::optional<WindowRect> wait_for_full_screen(const XvfbDisplay& display, const WindowRect& w);

// The rows of #dfe8e3 edges at least 350 wide between rows `from` and `above` of the
// window: the tops and bottoms of text fields, and the tops of drop-downs.
std::vector<int> field_edges(const Screenshot& shot, const WindowRect& w, int from, int above);
// Whether a field between rows `from` and `above` shows the hover outline (#15553d) in
// place of its edges.
bool field_hovered(const Screenshot& shot, const WindowRect& w, int from, int above);
// The vertical centres of the sign-in form's single-line fields (pairs of edges).
std::vector<int> field_centres(const Screenshot& shot, const WindowRect& w, int from, int above);

// A broker on a loopback port that accepts connections and never answers, so a connect
// task stays on the connecting screen for as long as a test looks.
class SilentBroker {
 public:
  SilentBroker();
  ~SilentBroker();
  SilentBroker(const SilentBroker&) = delete;
  SilentBroker& operator=(const SilentBroker&) = delete;
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Takes the connections waiting to be accepted (held open, never answered) and
  // returns how many have arrived so far.
  std::size_t connections();

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

}  // namespace qm::native::test
