/*
 * Starts X servers and the client for window tests, drives the client with xdotool, and works out
 * from screenshots what it shows. Most helpers run a command line tool and read its output; the
 * screen helpers then look for runs of the theme's colours, and the measured positions, relative
 * to the window, tell the input helpers where to click. Waits poll a condition up to a limit,
 * since the client draws and logs in its own time. Process ids are held by the display and client
 * objects, which reap their children and set the id to -1 once it must no longer be signalled.
 */
#include "client/native/testing/x11_harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/native/testing/child_exec.hpp"
#include "client/native/testing/xvfb_start.hpp"
#include "client/native/ui/assets.hpp"

namespace qm::native::test {

namespace fs = std::filesystem;

namespace {

// In the child after fork: the death signal, then exec. Never returns; allocates nothing.
[[noreturn]] void exec_child(const ChildExec& exec, int death_signal) {
  ::prctl(PR_SET_PDEATHSIG, death_signal);
  // The death signal survives the exec and is tied to the thread that forked, not to the whole
  // process, so the child also ends when that thread does.
  exec.exec();
}

// Polls for the child's end and gives its exit code, or 128 plus the signal that ended it: 137 for
// SIGKILL, 143 for SIGTERM. Nothing comes back both on a timeout and when waitpid fails. Once a
// status is returned the child is reaped, and its id must not be signalled again.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  std::optional<int> result;
  (void)eventually(
      [&] {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
          result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        }
        return r < 0;
      },
      limit);
  return result;
}

}  // namespace

std::string to_string(Rgb c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
  return buf;
}

// The tolerance holds for each channel separately: with 6, a channel of 192 matches from 186 to
// 198.
bool near(Rgb a, Rgb b, int t) {
  return std::abs(a.r - b.r) <= t && std::abs(a.g - b.g) <= t && std::abs(a.b - b.b) <= t;
}

std::optional<std::string> run_capture(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  // Built before the fork because the child of a process with several threads must not allocate:
  // another thread may have held the allocator's lock when it was copied.
  const ChildExec exec(argv, env);
  int pipefd[2];
  // Close-on-exec keeps the write end out of children that other threads exec meanwhile; one
  // holding it open would keep the read loop below from reaching the end. The copy dup2 makes on
  // stdout loses the flag, as it should.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::dup2(pipefd[1], STDOUT_FILENO);
    redirect_to(STDERR_FILENO, "/dev/null");
    exec_child(exec, SIGKILL);
  }
  ::close(pipefd[1]);
  // The output is read to its end before waitpid, since a child that fills the pipe would block
  // and never exit. There is no time limit here: the call lasts as long as the tool keeps its
  // stdout open.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A failing tool gives nothing even if it printed something, so an empty string means success
  // without output.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

XvfbDisplay::XvfbDisplay(const std::vector<std::string>& extra, const std::string& screen) {
  StartedXvfb x = start_xvfb(screen, SIGTERM, extra);
  pid_ = x.pid;
  name_ = std::move(x.name);
}

XvfbDisplay::~XvfbDisplay() {
  // Beyond there being nothing to stop, a pid of 0 or -1 would make kill signal a whole group of
  // processes, or every one it may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // SIGTERM lets the server remove its lock file and socket, so SIGKILL is kept for one that has
  // not ended after ten seconds.
  if (!wait_exit(pid_, std::chrono::seconds(10))) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void XvfbDisplay::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // The child is reaped and its id may be reused, so the destructor must find nothing to signal.
  pid_ = -1;
}

std::optional<Screenshot> Screenshot::take(const XvfbDisplay& display, const std::string& save_as) {
  char templ[] = "/tmp/qm-shot-XXXXXX";
  int fd = ::mkstemp(templ);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  // The temporary file only reserves a unique name. With save_as the picture goes there and stays,
  // and the unused temporary file is removed all the same.
  std::string path = save_as.empty() ? std::string(templ) : save_as;
  auto ok = run_capture({"import", "-display", display.name(), "-window", "root", "png:" + path});
  std::string bytes = read_text(path);
  ::unlink(templ);
  // Checked only after the unlink, so that a failed capture leaves no temporary file behind.
  if (!ok) return std::nullopt;
  auto img = decode_png_rgba({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  if (!img.ok()) return std::nullopt;
  Screenshot s;
  s.w_ = static_cast<int>(img->width);
  s.h_ = static_cast<int>(img->height);
  s.rgba_ = std::move(img->pixels);
  return s;
}

Rgb Screenshot::at(int x, int y) const {
  // A point outside the screenshot gives a default Rgb instead of reading past the pixels, so
  // callers may scan a window that reaches over the screen's edge.
  if (x < 0 || y < 0 || x >= w_ || y >= h_) return {};
  // Four bytes a pixel, in rows: (10, 2) on a screen 1280 wide starts at (2 * 1280 + 10) * 4 =
  // 10280. The alpha byte is left out.
  std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(w_) + static_cast<std::size_t>(x)) * 4;
  return {rgba_[i], rgba_[i + 1], rgba_[i + 2]};
}

ClientRun::ClientRun(const XvfbDisplay& display, std::string root, std::vector<std::string> args,
                     std::map<std::string, std::string> extra_env)
    : display_(display), root_(std::move(root)) {
  fs::create_directories(root_ + "/home");
  std::map<std::string, std::string> e = client_env(display_, root_);
  // Applied last, so a test's own values win over those of client_env.
  for (auto& [k, v] : extra_env) e[k] = v;
  std::vector<std::string> argv{client_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  const ChildExec exec(argv, e);
  // Both paths are put together before the fork, for the child may not allocate.
  const std::string out_path = root_ + "/stdout.txt";
  const std::string err_path = root_ + "/stderr.txt";
  pid_t pid = ::fork();
  if (pid < 0) return;
  if (pid == 0) {
    if (::chdir(root_.c_str()) != 0) ::_exit(126);
    redirect_to(STDOUT_FILENO, out_path.c_str());
    redirect_to(STDERR_FILENO, err_path.c_str());
    exec_child(exec, SIGKILL);
  }
  pid_ = pid;
}

ClientRun::~ClientRun() {
  // No orderly exit is asked for here; a test that wants the exit status calls close_and_wait()
  // first.
  if (pid_ > 0) kill_now();
}

// Keeps the client's state, settings and home under `root`, so runs with different roots do not
// see each other's files, and has SDL use X11 and Mesa draw in software.
std::map<std::string, std::string> client_env(const XvfbDisplay& display, const std::string& root) {
  return {{"DISPLAY", display.name()},
          {"XDG_STATE_HOME", root + "/state"},
          {"XDG_CONFIG_HOME", root + "/config"},
          {"HOME", root + "/home"},
          {"-QUILLMARSH_CLIENT_LOG_DIR", ""},
          {"-SPDLOG_LEVEL", ""},
          {"-WAYLAND_DISPLAY", ""},
          {"SDL_VIDEODRIVER", "x11"},
          {"LIBGL_ALWAYS_SOFTWARE", "1"}};
}

bool ClientRun::running() {
  if (pid_ <= 0) return false;
  int status;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  // Asking reaps a client that has ended, so its status is kept here for a later close_and_wait(),
  // which could no longer get it from waitpid.
  if (r == pid_) {
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return false;
  }
  return true;
}

std::optional<WindowRect> wait_for_client_window(const XvfbDisplay& display, std::chrono::milliseconds limit,
                                                 const std::function<bool()>& gone) {
  std::map<std::string, std::string> env{{"DISPLAY", display.name()}};
  std::optional<WindowRect> found;
  (void)eventually(
      [&] {
        // Ends the wait early with `found` still empty, so a client that died does not cost the
        // whole limit.
        if (gone && gone()) return true;
        auto ids = run_capture({"xdotool", "search", "--onlyvisible", "--name", "^Quillmarsh Client$"}, env);
        if (!ids || ids->empty()) return false;
        // The search prints one id a line; the first is taken.
        std::string id = ids->substr(0, ids->find('\n'));
        auto w = window_geometry(display.name(), id);
        if (!w) return false;
        found = *w;
        return true;
      },
      limit);
  // xdotool sends later keystrokes to whichever window has the focus, so the client's window is
  // given it here.
  if (found) run_capture({"xdotool", "windowfocus", "--sync", found->id}, env);
  return found;
}

std::optional<WindowRect> ClientRun::wait_for_window() {
  // An ASan build on a busy machine starts slowly.
  return wait_for_client_window(display_, std::chrono::seconds(120), [this] { return !running(); });
}

std::string OpenedWindow::failure() const {
  if (!window) return "the client's window never came";
  return std::string("wanted the ") + to_string(wanted) + " screen, saw " + to_string(look.kind);
}

// Waits up to 120 seconds for the window, then up to 60 for the wanted screen. When the screen
// does not come, the result keeps the last look taken, from which failure() names what was shown
// instead.
OpenedWindow open_at(const XvfbDisplay& display, ScreenKind kind, const std::string& save_as,
                     const std::function<bool()>& gone) {
  OpenedWindow out;
  out.wanted = kind;
  out.window = wait_for_client_window(display, std::chrono::seconds(120), gone);
  if (!out.window) return out;
  const WindowRect& w = *out.window;
  move_pointer(display, w.x + w.width + 40, w.y + 10);
  // The pointer starts at the screen's centre, over the sign-in form's username field, and a
  // loaded client may still draw that field's hover outline after the pointer has left: a
  // field without its usual outline would go unmeasured, and every click after it would land
  // one field further down.
  wait_for_screen(
      display, w, kind, out.shot, out.look, std::chrono::seconds(60), save_as,
      [&](const Screenshot& s, const ScreenLook& look) { return kind != ScreenKind::SignIn || !field_hovered(s, w, 100, look.button_top); });
  return out;
}

void write_v1_features_seen(const std::string& root) {
  write_text(root + "/config/quillmarsh/settings.json", kV1FeaturesSeenSettings);
}

// Fills in the form and presses its button, giving an empty string on success and otherwise what
// went wrong. `opened` must hold a window and a screenshot, as both are dereferenced unchecked.
// The server field's text is selected so that typing replaces it; the other two are only clicked,
// so text already in them would stay.
std::string sign_in(const XvfbDisplay& display, const OpenedWindow& opened, const std::string& server,
                    const std::string& user, const std::string& password, const std::string& save_as,
                    const std::string& key_before_connect, const std::function<std::string()>& client_log) {
  constexpr const char* kTaken = "client connect requested";
  // Counted before anything is typed, so that an earlier sign-in in the same log is not taken for
  // this one: with one line there already, the wait at the end needs a second.
  const std::size_t taken_before = client_log ? occurrences(client_log(), kTaken) : 0;
  const WindowRect& w = *opened.window;
  const ScreenLook& look = opened.look;
  // Positions come from the screenshot in `opened`, so the form must not have moved since it was
  // taken.
  auto fields = field_centres(*opened.shot, w, 100, look.button_top);
  if (fields.size() < 3) return "server, username and password fields not found";
  if (!select_field_text(display, w, w.width / 2, fields[0])) return "the server field's text was not selected";
  const std::map<std::string, std::string> on_display{{"DISPLAY", display.name()}};
  auto click = [&](int x, int y) {
    move_pointer(display, w.x + x, w.y + y);
    run_capture({"xdotool", "click", "1"}, on_display);
  };
  // The -- keeps a text that begins with a dash, such as a password, from being read as an option.
  auto type = [&](const std::string& text) { run_capture({"xdotool", "type", "--delay", "40", "--", text}, on_display); };
  type(server);
  click(w.width / 2, fields[1]);
  type(user);
  click(w.width / 2, fields[2]);
  type(password);
  if (!key_before_connect.empty()) run_capture({"xdotool", "key", key_before_connect}, on_display);
  if (!save_as.empty()) Screenshot::take(display, save_as);
  click(look.button.start + look.button.length / 2, look.button_top + look.button_height / 2);
  // Without a log to read, success means only that the button was clicked.
  if (!client_log || eventually([&] { return occurrences(client_log(), kTaken) > taken_before; })) return {};
  const std::string shot = shot_path("sign-in-not-taken");
  const auto now = Screenshot::take(display, shot);
  const auto where = window_geometry(display.name(), w.id);
  return std::string("the client never took the sign-in (no \"") + kTaken + "\" in its log); the window shows the " +
         (now && where ? to_string(look_at(*now, *where).kind) : "unknown") + " screen (" + shot + ")";
}

OpenedWindow ClientRun::open_at(ScreenKind kind, const std::string& save_as) {
  // The member hides the free function of the same name, so the call has to be qualified.
  return test::open_at(display_, kind, save_as, [this] { return !running(); });
}

bool wm_full_screen(const std::string& display, const std::string& id) {
  auto state = run_capture({"xprop", "-display", display, "-id", id, "_NET_WM_STATE"});
  // A failed xprop counts as not full screen, so false does not prove that the window still
  // exists.
  return state && state->find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
}

std::optional<WindowRect> wait_for_full_screen(const XvfbDisplay& display, const WindowRect& w) {
  std::optional<WindowRect> now;
  const bool covers = eventually([&] {
    now = window_geometry(display.name(), w.id);
    // The size is fixed, so this can succeed only on a display whose screen is 1280x1024.
    return now && now->width == 1280 && now->height == 1024;
  });
  // On a timeout the last geometry is dropped, so a result always means that the size was reached.
  return covers ? now : std::nullopt;
}

// `opened` is filled in on failure too, and the message then carries the client's stderr, where a
// crash at startup would show.
std::string ClientRun::open_and_sign_in(OpenedWindow& opened, const std::string& server, const std::string& user,
                                        const std::string& password) {
  opened = open_at_sign_in();
  if (!opened.ok()) return opened.failure() + "\n" + read_text(root_ + "/stderr.txt");
  return sign_in(opened, server, user, password);
}

std::optional<int> ClientRun::close_and_wait() {
  // The client was reaped earlier, perhaps by running(), so the status remembered from then is the
  // answer.
  if (pid_ <= 0) return exit_status_ >= 0 ? std::optional<int>(exit_status_) : std::nullopt;
  // SDL turns SIGTERM into the same quit event a window manager's close gives.
  ::kill(pid_, SIGTERM);
  auto status = wait_exit(pid_, std::chrono::seconds(20));
  // After a timeout the id is kept, so the destructor can still kill the client.
  if (status) {
    exit_status_ = *status;
    pid_ = -1;
  }
  return status;
}

void ClientRun::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::optional<std::string> newest_start_log(const std::string& log_dir) {
  constexpr std::string_view kPrefix = "quillmarsh-client-startup-";
  std::optional<std::string> newest;
  std::uint64_t newest_secs = 0;
  std::error_code ec;
  // With the error code given, a folder that does not exist yet yields an empty loop instead of an
  // exception, and so no log.
  for (const auto& entry : fs::directory_iterator(log_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kPrefix) || !name.ends_with(".log")) continue;
    // Cuts off the prefix and the four characters of .log:
    // quillmarsh-client-startup-1700000000.log leaves 1700000000. Names with anything but digits
    // there are passed over, and the rest compare as numbers, since as text 9 would come after 10.
    const std::string digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - 4);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::uint64_t secs = std::stoull(digits);
    if (!newest || secs > newest_secs) {
      newest = entry.path().string();
      newest_secs = secs;
    }
  }
  return newest;
}

std::optional<std::string> ClientRun::log_file() const { return newest_start_log(log_dir()); }

std::string ClientRun::log_text() const {
  auto f = log_file();
  return f ? read_text(*f) : std::string();
}

bool ClientRun::wait_for_log(const std::string& needle, std::chrono::milliseconds limit) const {
  // The log is found and read afresh on each try, so it may appear during the wait. A line written
  // before the call satisfies it too; to wait for a repeat, count occurrences as sign_in does.
  return eventually([&] { return log_text().find(needle) != std::string::npos; }, limit);
}

// xdotool's --sync waits for the pointer to move, so it must not be asked to move the
// pointer where it already is (it would wait for a motion that never comes).
void move_pointer(const XvfbDisplay& display, int x, int y) {
  std::map<std::string, std::string> env{{"DISPLAY", display.name()}};
  if (auto at = run_capture({"xdotool", "getmouselocation", "--shell"}, env)) {
    // The line end belongs to the match: without it, X=12 would also be found in X=120.
    if (at->find("X=" + std::to_string(x) + "\n") != std::string::npos &&
        at->find("Y=" + std::to_string(y) + "\n") != std::string::npos) {
      return;
    }
  }
  run_capture({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)}, env);
}

void ClientRun::click(const WindowRect& w, int x, int y) {
  move_pointer(display_, w.x + x, w.y + y);
  run_capture({"xdotool", "click", "1"}, {{"DISPLAY", display_.name()}});
}

void ClientRun::type(const std::string& text) {
  run_capture({"xdotool", "type", "--delay", "40", "--", text}, {{"DISPLAY", display_.name()}});
}

void ClientRun::key(const std::string& keysym) {
  run_capture({"xdotool", "key", "--delay", "40", "--", keysym}, {{"DISPLAY", display_.name()}});
}

void ClientRun::move_pointer_away(const WindowRect& w) { move_pointer(display_, w.x + w.width + 40, w.y + 10); }

bool ClientRun::replace_field_text(const WindowRect& w, int x, int y) { return select_field_text(display_, w, x, y); }

bool select_field_text(const XvfbDisplay& display, const WindowRect& w, int x, int y,
                       std::chrono::milliseconds limit) {
  // The theme's selection colour (dark green at a quarter) over a field's paper.
  constexpr Rgb kSelection{192, 204, 198};
  const std::map<std::string, std::string> on_display{{"DISPLAY", display.name()}};
  move_pointer(display, w.x + x, w.y + y);
  run_capture({"xdotool", "click", "1"}, on_display);
  return eventually(
      [&] {
        // Sent again on each try, because a busy client may not have handled the click yet, and
        // selecting everything twice does no harm. The proof is over 150 pixels of the selection
        // colour in the 16 rows around `y`, so a field with too little text fails at the limit.
        run_capture({"xdotool", "key", "ctrl+a"}, on_display);
        auto shot = Screenshot::take(display);
        return shot && count_colour(*shot, w, 0, y - 8, w.width, y + 8, kSelection, 6) > 150;
      },
      limit);
}

// Finds the stretches of `colour` along one row of the window and sorts them longest first, so
// callers need only look at the first, after checking that there is one.
std::vector<Span> row_runs(const Screenshot& s, const WindowRect& w, int y, Rgb colour, int tolerance) {
  std::vector<Span> runs;
  int start = -1;
  // Goes one step past the last column so that a run touching the edge is closed: in a window 10
  // wide, a match on columns 7 to 9 is pushed at x = 10 as start 7, length 3.
  for (int x = 0; x <= w.width; ++x) {
    bool in = x < w.width && near(s.at(w.x + x, w.y + y), colour, tolerance);
    if (in && start < 0) start = x;
    if (!in && start >= 0) {
      runs.push_back({start, x - start});
      start = -1;
    }
  }
  std::sort(runs.begin(), runs.end(), [](const Span& a, const Span& b) { return a.length > b.length; });
  return runs;
}

std::vector<Span> column_runs(const Screenshot& s, const WindowRect& w, int x, Rgb colour, int tolerance) {
  std::vector<Span> runs;
  int start = -1;
  for (int y = 0; y <= w.height; ++y) {
    bool in = y < w.height && near(s.at(w.x + x, w.y + y), colour, tolerance);
    if (in && start < 0) start = y;
    if (!in && start >= 0) {
      runs.push_back({start, y - start});
      start = -1;
    }
  }
  return runs;  // top to bottom
}

// Counts in window coordinates; x1 and y1 are themselves left out.
int count_colour(const Screenshot& s, const WindowRect& w, int x0, int y0, int x1, int y1, Rgb colour, int tolerance) {
  int n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) n += near(s.at(w.x + x, w.y + y), colour, tolerance) ? 1 : 0;
  }
  return n;
}

const char* to_string(ScreenKind k) {
  switch (k) {
    case ScreenKind::SignIn: return "sign-in";
    case ScreenKind::Connecting: return "connecting";
    case ScreenKind::EndedSignedOut: return "ended (signed out)";
    case ScreenKind::EndedDisconnected: return "ended (disconnected)";
    default: return "unknown";
  }
}

bool wait_for_screen(const XvfbDisplay& display, const WindowRect& w, ScreenKind kind, std::optional<Screenshot>& shot,
                     ScreenLook& look, std::chrono::milliseconds limit, const std::string& save_as,
                     const std::function<bool(const Screenshot&, const ScreenLook&)>& settled) {
  return eventually(
      [&] {
        // `shot` and `look` are overwritten on each try, so after a timeout they show the last
        // state seen. The look is stored before `settled` runs, which therefore judges the same
        // screenshot.
        shot = Screenshot::take(display, save_as);
        return shot && (look = look_at(*shot, w)).kind == kind && (!settled || settled(*shot, look));
      },
      limit);
}

// Tells the screens apart by the theme's colours alone: the header by a deep band nearly as wide
// as the window, the kind by the width of the main button. A change to the theme's colours or
// button sizes has to be followed here.
ScreenLook look_at(const Screenshot& s, const WindowRect& w) {
  ScreenLook look;
  auto top_band = row_runs(s, w, 4, kDeep, 2);
  look.header = !top_band.empty() && top_band[0].length >= w.width - 4;
  for (int y = 40; y < w.height; ++y) {
    auto tint = row_runs(s, w, y, kTint, 2);
    if (!tint.empty() && tint[0].length >= 400) look.v1_window = true;
  }
  // The widest deep fill that is at least 28 rows high: the screen's main button.
  for (int y = 40; y < w.height; ++y) {
    auto runs = row_runs(s, w, y, kDeep, 2);
    if (runs.empty() || runs[0].length < 100) continue;
    // Down the button's left edge, clear of its label.
    auto col = column_runs(s, w, runs[0].start + 3, kDeep, 2);
    for (const auto& c : col) {
      // Only the vertical run that contains this row belongs to the button; other deep shapes in
      // the same column are passed over. A button replaces the one found so far only if it is
      // wider.
      if (c.start <= y && y < c.start + c.length && c.length >= 28 && runs[0].length > look.button.length) {
        look.button = runs[0];
        look.button_top = c.start;
        look.button_height = c.length;
        // On past this button (only this one: jumping back to an earlier one, when a
        // screenshot and the window's size disagree, would never end).
        y = c.start + c.length;
        break;
      }
    }
  }
  int alert = count_colour(s, w, 0, 40, w.width, w.height, kAlert, 2);
  // From 340 pixels the button is the sign-in form's; from 140 to 170 it is an ended screen's,
  // where more than 40 alert pixels mean a lost connection. Any other width, say 200, leaves the
  // kind as it was.
  if (look.button.length >= 340) {
    look.kind = ScreenKind::SignIn;
  } else if (look.button.length >= 140 && look.button.length <= 170) {
    look.kind = alert > 40 ? ScreenKind::EndedDisconnected : ScreenKind::EndedSignedOut;
  } else if (look.button.length == 0 && count_colour(s, w, 0, 40, w.width, w.height, kDeep, 2) > 500) {
    look.kind = ScreenKind::Connecting;  // the deep title alone, no button
  }
  return look;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty, so polling callers simply try again.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string client_binary() {
  const char* dir = std::getenv("QM_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/client/native/quillmarsh-client";
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // Moves on by one character, so overlapping matches count: "aa" is in "aaa" twice.
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// The folder is created on demand, and a second shot under the same name replaces the first.
std::string shot_path(const std::string& name) {
  const char* dir = std::getenv("QM_BINARY_DIR");
  std::string out = std::string(dir ? dir : ".") + "/Testing/gui-shots";
  fs::create_directories(out);
  return out + "/" + name + ".png";
}

std::optional<WindowRect> window_geometry(const std::string& display, const std::string& id) {
  auto geo = run_capture({"xdotool", "getwindowgeometry", "--shell", id}, {{"DISPLAY", display}});
  if (!geo) return std::nullopt;
  WindowRect w;
  w.id = id;
  std::istringstream in(*geo);
  std::string line;
  bool sized = false;
  // The answer is one KEY=number a line; other keys are ignored. Only a WIDTH line proves that a
  // window answered, and without one the zeros in `w` would pass for a geometry.
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = line.substr(0, eq);
    const int v = std::atoi(line.c_str() + eq + 1);
    if (k == "X") w.x = v;
    if (k == "Y") w.y = v;
    if (k == "WIDTH") w.width = v;
    if (k == "HEIGHT") w.height = v;
    sized = sized || k == "WIDTH";
  }
  if (!sized) return std::nullopt;  // not a window's answer
  return w;
}

std::vector<int> field_edges(const Screenshot& shot, const WindowRect& w, int from, int above) {
  std::vector<int> edges;
  for (int y = from; y < above; ++y) {
    auto runs = row_runs(shot, w, y, kLine, 6);
    if (!runs.empty() && runs[0].length >= 350) {
      edges.push_back(y);
      // With the loop's own step the scan resumes four rows further down, so an outline several
      // rows thick counts once: rows 200 and 201 give the edge 200 alone.
      y += 3;
    }
  }
  return edges;
}

bool field_hovered(const Screenshot& shot, const WindowRect& w, int from, int above) {
  for (int y = from; y < above; ++y) {
    auto runs = row_runs(shot, w, y, kAccent, 6);
    // The same width test as in field_edges, but for the accent colour a hovered field's outline
    // takes.
    if (!runs.empty() && runs[0].length >= 350) return true;
  }
  return false;
}

std::vector<int> field_centres(const Screenshot& shot, const WindowRect& w, int from, int above) {
  const std::vector<int> edges = field_edges(shot, w, from, above);
  std::vector<int> centres;
  // Edges are taken in pairs, top then bottom: 200, 240, 260, 300 give the centres 220 and 280. An
  // odd edge at the end is dropped, but one missing earlier would pair the bottom of one field
  // with the top of the next.
  for (std::size_t i = 0; i + 1 < edges.size(); i += 2) centres.push_back((edges[i] + edges[i + 1]) / 2);
  return centres;
}

// Listens on loopback and never sends a byte. The port is left at 0, so the kernel picks a free
// one, which getsockname then reads back. The kernel completes connections from the listen queue
// by itself, so a client sees itself connected before anything is accepted.
SilentBroker::SilentBroker() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

SilentBroker::~SilentBroker() {
  for (int fd : accepted_) ::close(fd);
  ::close(fd_);
}

std::size_t SilentBroker::connections() {
  // The listening socket is non-blocking, so the loop ends once the queue is empty. Accepted
  // sockets stay open until destruction, so clients see silence rather than a close, and the count
  // includes those that have since hung up.
  for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) accepted_.push_back(fd);
  return accepted_.size();
}

}  // namespace qm::native::test
