// File transfer through the real window: the client runs under Xvfb with a window
// manager, signs in through the form against the stand-in (its RFB desktop on channel 1,
// its file side on channel 4), and the user's file choosers are stub dialog tools found
// on PATH that record how they were called and print the test's answer. Checked:
// - Ctrl+Alt+Shift+U runs zenity; the chosen files arrive at the stand-in byte-exact,
//   and a file the stand-in rejects leaves the rejection's user text in the drawer;
// - without zenity, kdialog is run and its one-line multiple answer is split;
// - the downloads folder chosen from the drawer is kept in the settings, and after a
//   restart of the binary a download lands there.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "client/native/platform/pickers.hpp"
#include "client/native/testing/child_exec.hpp"
#include "client/native/testing/openbox.hpp"
#include "client/native/testing/x11_harness.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/sim_clipboard.hpp"
#include "server/workspace-sim/sim_files.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

namespace qm::native::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr Rgb kAmber{0xb7, 0x83, 0x2f};

// A stub dialog tool in a folder of its own: each call appends its arguments (each ended
// by a NUL, the call by "--end--") to `calls`, then prints `answer` as its choice.
class StubTool {
 public:
  StubTool(const std::string& folder, const std::string& tool) : folder_(folder) {
    fs::create_directories(folder);
    const std::string script = folder + "/" + tool;
    write_text(script,
               "#!/bin/sh\n"
               "d=${0%/*}\n"
               "{ for a in \"$@\"; do printf '%s\\0' \"$a\"; done; printf -- '--end--\\0'; } >> \"$d/calls\"\n"
               "while IFS= read -r line || [ -n \"$line\" ]; do printf '%s\\n' \"$line\"; done < \"$d/answer\"\n");
    ::chmod(script.c_str(), 0755);
    answer("");
  }
  const std::string& folder() const { return folder_; }
  void answer(const std::string& text) const { write_text(folder_ + "/answer", text); }
  // The argument lists of the calls so far, in order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out(1);
    const std::string text = read_text(folder_ + "/calls");
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t nul = text.find('\0', at);
      if (nul == std::string::npos) break;  // a call still being written
      std::string arg = text.substr(at, nul - at);
      at = nul + 1;
      if (arg == "--end--") {
        out.emplace_back();
      } else {
        out.back().push_back(std::move(arg));
      }
    }
    out.pop_back();
    return out;
  }

 private:
  std::string folder_;
};

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
  const std::string text = read_text(path);
  return {text.begin(), text.end()};
}

// The text tesseract reads in a region of a screenshot (scaled up, light text made dark).
std::string read_region(const std::string& png, int x, int y, int w, int h, const std::string& scratch) {
  const std::string prepared = scratch + "/ocr.png";
  if (!run_capture({"convert", png, "-crop",
                    std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y),
                    "+repage", "-resize", "300%", "-colorspace", "Gray", "-negate", "-normalize", prepared})) {
    return {};
  }
  auto text = run_capture({"tesseract", prepared, "stdout"}, {{"OMP_THREAD_LIMIT", "1"}});
  if (!text) return {};
  // One line per line of the drawer: tesseract may wrap or double the blanks.
  std::string flat;
  for (char c : *text) {
    const char d = (c == '\n' || c == '\r') ? ' ' : c;
    if (d == ' ' && !flat.empty() && flat.back() == ' ') continue;
    flat.push_back(d);
  }
  return flat;
}

// The stand-in of these tests: a small RFB desktop and the channel-4 side, granting
// `abilities`; uploads whose name ends in ".blocked" are rejected as a bad file name.
struct StandIn : simtest::SimWithMux {
  std::shared_ptr<sim::SimRfbDesktop> desktop = std::make_shared<sim::SimRfbDesktop>(800, 600);
  std::shared_ptr<sim::SimFiles> files =
      std::make_shared<sim::SimFiles>(sim::SimFileRules{.reject_suffixes = {".blocked"}, .reject_reason = "bad-filename"});
  explicit StandIn(const std::vector<std::string>& abilities) {
    sim::MuxServerOptions o;
    o.welcome = sim::welcome_json(abilities);
    o.answer_pings = true;
    o.channel_services = {desktop};
    files->attach(o);
    static_cast<SimWithMux&>(*this) = simtest::start_sim_with_mux(std::move(o));
  }

  std::optional<sim::SimUpload> finished_upload(const std::string& name) const {
    std::optional<sim::SimUpload> found;
    files->wait_until(
        [&] {
          found = files->upload_named(name);
          return found && !found->verdict.empty();
        },
        60s);
    return found;
  }
};

// One run of the client, signed in through the window: the session window once it has
// taken its session size.
struct SignedIn {
  std::optional<WindowRect> window;
  std::string failure;
};

SignedIn sign_in(const XvfbDisplay& display, ClientRun& client, StandIn& stand_in, std::size_t session_number) {
  SignedIn out;
  OpenedWindow opened = client.open_at_sign_in();
  if (!opened.ok()) {
    out.failure = opened.failure();
    return out;
  }
  auto& w = opened.window;
  out.failure = client.sign_in(opened, stand_in.sim->http_url(), "demo", "demo-password");
  if (!out.failure.empty()) return out;
  if (!stand_in.mux->wait_until([&] { return stand_in.desktop->sessions() >= session_number; }, 60s)) {
    out.failure = "no session: " + client.log_text();
    return out;
  }
  // The session window goes full screen under the window manager.
  if (!eventually([&] {
        w = window_geometry(display.name(), w->id);
        return w && w->width == 1280 && w->height == 1024;
      })) {
    out.failure = "the session window did not take the screen";
    return out;
  }
  out.window = w;
  return out;
}

// The drawer sits in the bottom-right corner; this is the part of the screen it covers.
struct Region {
  int x, y, w, h;
};
Region drawer_region(const WindowRect& w) { return {w.width - 760, w.height - 460, 748, 448}; }

bool drawer_shows_upload_button(const XvfbDisplay& display, const WindowRect& w, const std::string& save_as = {}) {
  auto shot = Screenshot::take(display, save_as);
  const Region r = drawer_region(w);
  return shot && count_colour(*shot, w, r.x, r.y, r.x + r.w, r.y + r.h, kAmber, 8) > 200;
}

// The downloads-folder row: the drawer's one wide accent-filled button (a point inside it).
std::optional<std::pair<int, int>> downloads_dir_button(const XvfbDisplay& display, const WindowRect& w,
                                                        const std::string& save_as = {}) {
  auto shot = Screenshot::take(display, save_as);
  if (!shot) return std::nullopt;
  const Region r = drawer_region(w);
  for (int y = r.y + r.h - 1; y >= r.y; --y) {
    auto runs = row_runs(*shot, w, y, kAccent, 2);
    if (!runs.empty() && runs[0].length >= 200 && runs[0].start >= r.x) {
      return std::pair{runs[0].start + runs[0].length / 2, y - 10};
    }
  }
  return std::nullopt;
}

class FileTransferE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok());
    wm_ = std::make_unique<Openbox>(display_, dir_.path());
    root_ = dir_.sub("client");
    write_v1_features_seen(root_);
  }

  std::map<std::string, std::string> path_env(const std::string& path) const { return {{"PATH", path}}; }
  std::map<std::string, std::string> on_display() const { return {{"DISPLAY", display_.name()}}; }

  XvfbDisplay display_;
  TempDir dir_;
  std::unique_ptr<Openbox> wm_;
  std::string root_;
};

TEST_F(FileTransferE2E, ZenityUploadArrivesByteExactAndARejectShowsItsUserText) {
  StandIn stand_in({"file_upload", "file_download"});
  StubTool zenity(dir_.sub("tools"), "zenity");
  const char* system_path = std::getenv("PATH");
  ClientRun client(display_, root_, {}, path_env(zenity.folder() + ":" + (system_path ? system_path : "/usr/bin:/bin")));
  SignedIn s = sign_in(display_, client, stand_in, 1);
  ASSERT_TRUE(s.window) << s.failure;
  const WindowRect w = *s.window;

  // The drawer first (it exists once the session's file side is up), then the picker.
  client.key("ctrl+alt+shift+f");
  ASSERT_TRUE(eventually([&] { return drawer_shows_upload_button(display_, w); }))
      << "no transfers drawer";

  // Two files, one of several chunks and one whose name holds a blank.
  const auto big = random_bytes(1'500'000, 7);
  const auto small = random_bytes(3'000, 8);
  write_bytes(dir_.sub("pick/big.bin"), big);
  write_bytes(dir_.sub("pick/with blank.txt"), small);
  zenity.answer(dir_.sub("pick/big.bin") + "\n" + dir_.sub("pick/with blank.txt") + "\n");
  client.key("ctrl+alt+shift+u");
  ASSERT_TRUE(eventually([&] { return zenity.calls().size() == 1; })) << "zenity was not run";
  EXPECT_EQ(zenity.calls()[0], (std::vector<std::string>{"--file-selection", "--multiple", "--separator=\n", "--title",
                                                          std::string(kPickFilesTitle)}));
  auto up1 = stand_in.finished_upload("big.bin");
  auto up2 = stand_in.finished_upload("with blank.txt");
  ASSERT_TRUE(up1 && up2) << client.log_text();
  EXPECT_EQ(up1->verdict, "ok");
  EXPECT_EQ(up2->verdict, "ok");
  EXPECT_TRUE(up1->bytes == big) << "big.bin arrived with " << up1->bytes.size() << " bytes";
  EXPECT_TRUE(up2->bytes == small);

  // A file the workspace refuses: the drawer's newest notice gives the reason's user text.
  write_bytes(dir_.sub("pick/plan.blocked"), random_bytes(5'000, 9));
  zenity.answer(dir_.sub("pick/plan.blocked") + "\n");
  client.key("ctrl+alt+shift+u");
  ASSERT_TRUE(eventually([&] { return zenity.calls().size() == 2; })) << "zenity was not run again";
  auto refused = stand_in.finished_upload("plan.blocked");
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->rejected);
  const Region r = drawer_region(w);
  std::string seen;
  const std::string shot = shot_path("file-transfer-reject");
  EXPECT_TRUE(eventually(
      [&] {
        if (!Screenshot::take(display_, shot)) return false;
        seen = read_region(shot, w.x + r.x, w.y + r.y, r.w, r.h, dir_.path());
        // The notice, and the failed row whole, its file name included (a row's label wider
        // than its bar used to lose both ends).
        return seen.find("The filename was rejected. Rename the file and try again.") != std::string::npos &&
               seen.find("plan.blocked (") != std::string::npos;
      },
      60s))
      << "the drawer read: " << seen << " (" << shot << ")";

  const std::string log = client.log_text();
  for (const char* name : {"big.bin", "with blank", "plan.blocked"}) {
    EXPECT_EQ(log.find(name), std::string::npos) << "a file name reached the log: " << name;
  }
  EXPECT_EQ(client.close_and_wait(), std::optional<int>(0));
}

TEST_F(FileTransferE2E, KdialogIsRunWhenZenityIsAbsentAndItsOneLineAnswerIsSplit) {
  StandIn stand_in({"file_upload", "file_download"});
  // The only tool on the client's PATH (zenity is installed in /usr/bin on this machine).
  StubTool kdialog(dir_.sub("tools"), "kdialog");
  ClientRun client(display_, root_, {}, path_env(kdialog.folder()));
  SignedIn s = sign_in(display_, client, stand_in, 1);
  ASSERT_TRUE(s.window) << s.failure;
  const WindowRect w = *s.window;
  client.key("ctrl+alt+shift+f");
  ASSERT_TRUE(eventually([&] { return drawer_shows_upload_button(display_, w); })) << "no transfers drawer";

  const auto one = random_bytes(700'000, 11);
  const auto two = random_bytes(65'536, 12);  // exactly one chunk
  write_bytes(dir_.sub("pick/one.bin"), one);
  write_bytes(dir_.sub("pick/two.dat"), two);
  fs::create_directories(root_ + "/home/Downloads");
  kdialog.answer(dir_.sub("pick/one.bin") + " " + dir_.sub("pick/two.dat") + "\n");
  client.key("ctrl+alt+shift+u");
  ASSERT_TRUE(eventually([&] { return kdialog.calls().size() == 1; })) << "kdialog was not run";
  EXPECT_EQ(kdialog.calls()[0],
            (std::vector<std::string>{"--getopenfilename", root_ + "/home/Downloads", "*|All files", "--multiple",
                                      "--title", std::string(kPickFilesTitle)}));
  auto up1 = stand_in.finished_upload("one.bin");
  auto up2 = stand_in.finished_upload("two.dat");
  ASSERT_TRUE(up1 && up2) << client.log_text();
  EXPECT_EQ(up1->verdict, "ok");
  EXPECT_EQ(up2->verdict, "ok");
  EXPECT_TRUE(up1->bytes == one);
  EXPECT_TRUE(up2->bytes == two);
  EXPECT_EQ(client.close_and_wait(), std::optional<int>(0));
}

TEST_F(FileTransferE2E, DownloadsFolderChosenInTheDrawerSurvivesARestart) {
  // Download only: the drawer then offers the downloads-folder row.
  StandIn stand_in({"file_download"});
  StubTool zenity(dir_.sub("tools"), "zenity");
  const std::string chosen = dir_.sub("chosen downloads");
  fs::create_directories(chosen);
  zenity.answer(chosen + "\n");
  const char* system_path = std::getenv("PATH");
  const auto env = path_env(zenity.folder() + ":" + (system_path ? system_path : "/usr/bin:/bin"));
  {
    ClientRun client(display_, root_, {}, env);
    SignedIn s = sign_in(display_, client, stand_in, 1);
    ASSERT_TRUE(s.window) << s.failure;
    const WindowRect w = *s.window;
    client.key("ctrl+alt+shift+f");
    std::optional<std::pair<int, int>> button;
    ASSERT_TRUE(eventually([&] { return (button = downloads_dir_button(display_, w)).has_value(); }))
        << "no downloads-folder row in the drawer";
    client.click(w, button->first, button->second);
    ASSERT_TRUE(eventually([&] { return zenity.calls().size() == 1; })) << "zenity was not run";
    EXPECT_EQ(zenity.calls()[0], (std::vector<std::string>{"--file-selection", "--directory", "--title",
                                                            std::string(kPickDownloadsTitle)}));
    ASSERT_TRUE(eventually([&] { return read_text(client.settings_file()).find(chosen) != std::string::npos; }))
        << read_text(client.settings_file());
    Screenshot::take(display_, shot_path("file-transfer-downloads-dir"));
    ASSERT_EQ(client.close_and_wait(), std::optional<int>(0));
  }

  // A new run of the binary: the download lands in the chosen folder.
  ClientRun client(display_, root_, {}, env);
  SignedIn s = sign_in(display_, client, stand_in, 2);
  ASSERT_TRUE(s.window) << s.failure;
  ASSERT_TRUE(stand_in.files->wait_until([&] { return stand_in.mux->welcomed() >= 2; }, 30s));
  const auto content = random_bytes(300'000, 21);
  sim::SimDownload d;
  d.transfer_id = "after-restart";
  d.filename = "report.pdf";
  d.content = content;
  ASSERT_TRUE(stand_in.files->offer_download(std::move(d)));
  const std::string landed = chosen + "/report.pdf";
  // The name is taken by an empty file first, and the whole download renamed onto it.
  EXPECT_TRUE(eventually([&] { return read_bytes(landed) == content; })) << client.log_text();
  EXPECT_FALSE(fs::exists(root_ + "/home/Downloads/report.pdf"));
  EXPECT_TRUE(stand_in.files->wait_until(
      [&] {
        auto outcomes = stand_in.files->downloads();
        auto it = outcomes.find("after-restart");
        return it != outcomes.end() && it->second.accepted && it->second.acked.size() == 5;
      },
      30s));
  EXPECT_EQ(zenity.calls().size(), 1u) << "no picker on the second run";

  // The drawer of the new run names the kept folder and the saved download.
  const WindowRect w = *s.window;
  client.key("ctrl+alt+shift+f");
  const std::string shot = shot_path("file-transfer-after-restart");
  const Region r = drawer_region(w);
  std::string seen;
  EXPECT_TRUE(eventually(
      [&] {
        if (!downloads_dir_button(display_, w, shot)) return false;
        seen = read_region(shot, w.x + r.x, w.y + r.y, r.w, r.h, dir_.path());
        return seen.find("downloaded report.pdf") != std::string::npos &&
               seen.find("chosen downloads") != std::string::npos;
      },
      60s))
      << "the drawer read: " << seen << " (" << shot << ")";
  EXPECT_EQ(client.close_and_wait(), std::optional<int>(0));
}

}  // namespace
}  // namespace qm::native::test
