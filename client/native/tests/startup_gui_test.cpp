// The real client under Xvfb: it starts, writes its start-up log, shows the sign-in form
// with the palette's colours and layout, keeps the "V1 features" choice across restarts,
// and exits cleanly when its window closes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "client/native/testing/x11_harness.hpp"

namespace qm::native::test {
namespace {

class ClientGui : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(display_.ok()) << "no Xvfb display could be started"; }
  XvfbDisplay display_;
  TempDir dir_;
};

TEST_F(ClientGui, StartsWritesItsLogAndShowsTheSignInForm) {
  write_v1_features_seen(dir_.path());
  ClientRun client(display_, dir_.path());
  ASSERT_TRUE(client.started());
  OpenedWindow opened = client.open_at_sign_in(shot_path("signin"));
  ASSERT_TRUE(opened.window.has_value()) << read_text(dir_.sub("stderr.txt"));
  auto& w = opened.window;
  auto& shot = opened.shot;
  const ScreenLook& look = opened.look;
  EXPECT_EQ(w->width, 520);
  EXPECT_EQ(w->height, 700);
  ASSERT_TRUE(shot.has_value());
  ASSERT_EQ(look.kind, ScreenKind::SignIn) << "screenshot: " << shot_path("signin");

  // Header: a band of #0f3b2a across the top, 8 + 18 + 8 points high.
  EXPECT_TRUE(look.header);
  auto header = column_runs(*shot, *w, 2, kDeep, 0);
  ASSERT_FALSE(header.empty());
  EXPECT_EQ(header[0].start, 0);
  EXPECT_NEAR(header[0].length, 34, 1);
  EXPECT_FALSE(look.v1_window) << "the feature panel stays closed when the settings say so";

  // Central panel: #fbfdfb all the way down, with its 48-point margin left empty.
  for (auto [x, y] : {std::pair{4, 60}, {515, 60}, {40, 400}, {480, 400}, {4, 695}, {515, 695}}) {
    EXPECT_EQ(shot->at(w->x + x, w->y + y), kPaper) << "at " << x << "," << y;
  }

  // "Connect": filled #0f3b2a, 360 x 42 with its outline, centred in the 520-point window
  // (margin 48, column 360 centred: x 80 to 440).
  EXPECT_NEAR(look.button.start, 81, 2);
  EXPECT_NEAR(look.button.start + look.button.length, 439, 2);
  EXPECT_NEAR(look.button_height, 40, 2);
  EXPECT_EQ(shot->at(w->x + 260, w->y + look.button_top + look.button_height / 2 - 12), kDeep);

  // Three single-line fields 360 wide above it, in the same column: outlined in #dfe8e3.
  int fields = 0;
  for (int y = 200; y < look.button_top; ++y) {
    auto runs = row_runs(*shot, *w, y, kLine, 6);
    if (!runs.empty() && runs[0].length >= 350) {
      // Straight edges between the rounded corners: 80 to 440 less a few points.
      EXPECT_NEAR(runs[0].start, 80, 4) << "row " << y;
      EXPECT_NEAR(runs[0].start + runs[0].length, 440, 4) << "row " << y;
      EXPECT_NEAR(runs[0].start + runs[0].length / 2.0, 260.0, 1.0) << "row " << y;
      ++fields;
      y += 3;
    }
  }
  EXPECT_GE(fields, 6) << "top and bottom edges of server, username and password";

  // The title in #0f3b2a, centred: as much of it left of the middle as right of it.
  int left = count_colour(*shot, *w, 40, 190, 260, 245, kDeep, 2);
  int right = count_colour(*shot, *w, 260, 190, 480, 245, kDeep, 2);
  EXPECT_GT(left + right, 800);
  EXPECT_NEAR(left, right, (left + right) / 8);

  // The start-up log: its name, the event, and a private folder.
  auto log_file = client.log_file();
  ASSERT_TRUE(log_file.has_value());
  EXPECT_TRUE(std::regex_match(std::filesystem::path(*log_file).filename().string(),
                               std::regex("quillmarsh-client-startup-[1-9][0-9]*\\.log")));
  std::string log = client.log_text();
  EXPECT_NE(log.find(" INFO quillmarsh: Quillmarsh client startup diagnostics enabled version=\"1.0.2\" "
                     "target_os=\"linux\" target_arch=\"x86_64\" log_path=Some(\"" + *log_file + "\")"),
            std::string::npos)
      << log;
  struct stat st {};
  ASSERT_EQ(::stat(client.log_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto status = client.close_and_wait();
  ASSERT_TRUE(status.has_value()) << "the client did not exit after its window closed";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(log.find("client panic"), std::string::npos);
}

// The sign-in form drawn on the CPU (the choice on this display, whose OpenGL draws in
// software), with OpenGL asked for, and on a display that offers no OpenGL at all: the
// same picture each time, but for a level or two of OpenGL's rounding here and there.
TEST(ClientRenderers, TheSignInFormLooksTheSameOnTheCpuWithOpenGlAndWithoutOpenGl) {
  struct Run {
    std::string name;
    std::vector<std::string> xvfb;
    std::map<std::string, std::string> env;
    std::string logged;
  };
  const Run runs[] = {
      {"cpu", {}, {}, "GUI drawn on the CPU reason=\"OpenGL is set to draw in software\""},
      {"opengl", {}, {{"QUILLMARSH_RENDERER", "opengl"}}, "GUI drawn with OpenGL reason=\"asked for\""},
      {"no-glx", {"-extension", "GLX"}, {}, "GUI drawn on the CPU reason=\"the display offers no OpenGL\""},
  };
  std::vector<std::vector<Rgb>> pictures;
  int width = 0, height = 0;
  for (const Run& r : runs) {
    XvfbDisplay display(r.xvfb);
    ASSERT_TRUE(display.ok()) << r.name;
    TempDir dir;
    write_v1_features_seen(dir.path());
    ClientRun client(display, dir.path(), {}, r.env);
    ASSERT_TRUE(client.started()) << r.name;
    OpenedWindow opened = client.open_at_sign_in(shot_path("renderer-" + r.name));
    ASSERT_TRUE(opened.window && opened.shot) << r.name << ": " << read_text(dir.sub("stderr.txt"));
    ASSERT_EQ(opened.look.kind, ScreenKind::SignIn) << shot_path("renderer-" + r.name);
    EXPECT_NE(client.log_text().find(r.logged), std::string::npos) << client.log_text();
    width = opened.window->width, height = opened.window->height;
    std::vector<Rgb>& px = pictures.emplace_back();
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) px.push_back(opened.shot->at(opened.window->x + x, opened.window->y + y));
    }
  }
  for (std::size_t i = 1; i < pictures.size(); ++i) {
    ASSERT_EQ(pictures[i].size(), pictures[0].size()) << runs[i].name;
    std::size_t close = 0;
    for (std::size_t k = 0; k < pictures[0].size(); ++k) {
      if (near(pictures[i][k], pictures[0][k], 2)) ++close;
    }
    // A text cursor may blink in one picture and not the other.
    EXPECT_GE(close, pictures[0].size() * 99 / 100)
        << runs[i].name << ": " << close << " of " << width * height << " pixels as on the CPU";
  }
}

TEST_F(ClientGui, ALogFolderThatCannotExistSendsTheLogToStandardOutput) {
  write_v1_features_seen(dir_.path());
  write_text(dir_.sub("not-a-folder"), "x");
  ClientRun client(display_, dir_.path(), {}, {{"QUILLMARSH_CLIENT_LOG_DIR", dir_.sub("not-a-folder/logs")}});
  auto w = client.wait_for_window();
  ASSERT_TRUE(w.has_value()) << read_text(dir_.sub("stderr.txt"));
  EXPECT_TRUE(eventually([&] {
    return read_text(dir_.sub("stdout.txt")).find("Quillmarsh client startup diagnostics enabled version=\"1.0.2\" "
                                                  "target_os=\"linux\" target_arch=\"x86_64\" log_path=None") !=
           std::string::npos;
  })) << read_text(dir_.sub("stdout.txt"));
  EXPECT_FALSE(client.log_file().has_value());
  EXPECT_EQ(client.close_and_wait(), std::optional<int>(0));
}

TEST_F(ClientGui, TheFeaturePanelChoiceSurvivesARestartAndACorruptFileGivesTheDefaults) {
  {
    ClientRun first(display_, dir_.path());
    auto w = first.wait_for_window();
    ASSERT_TRUE(w.has_value());
    first.move_pointer_away(*w);
    std::optional<Screenshot> shot;
    ASSERT_TRUE(eventually([&] {
      shot = Screenshot::take(display_, shot_path("v1-open"));
      return shot && look_at(*shot, *w).v1_window;
    })) << "a fresh start opens the feature panel";

    // The panel opens centred, 504 x 600 in the 520 x 700 window; its last row holds the
    // checkbox and "Close".
    const int footer_y = 50 + 600 - 8 - 9;
    first.click(*w, 25, footer_y);
    auto runs = [&] {
      shot = Screenshot::take(display_);
      std::vector<Span> close;
      // A row through the top of the buttons, above their labels.
      for (const auto& r : row_runs(*shot, *w, footer_y - 7, kTint, 1)) {
        if (r.start > 60 && r.length >= 20 && r.length < 80) close.push_back(r);
      }
      return close;
    };
    std::vector<Span> close_button;
    ASSERT_TRUE(eventually([&] { return !(close_button = runs()).empty(); }));
    EXPECT_FALSE(std::filesystem::exists(first.settings_file())) << "ticking the box alone saves nothing";
    first.click(*w, close_button[0].start + close_button[0].length / 2, footer_y);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(first.settings_file()); }));
    EXPECT_EQ(read_text(first.settings_file()), kV1FeaturesSeenSettings);
    ASSERT_TRUE(eventually([&] {
      shot = Screenshot::take(display_);
      return shot && !look_at(*shot, *w).v1_window;
    }));
    EXPECT_EQ(first.close_and_wait(), std::optional<int>(0));
  }
  {
    ClientRun second(display_, dir_.path());
    OpenedWindow opened = second.open_at_sign_in(shot_path("v1-suppressed"));
    ASSERT_TRUE(opened.window.has_value());
    auto& w = opened.window;
    auto& shot = opened.shot;
    ASSERT_TRUE(shot.has_value());
    // Frames after the first screen, which a client at rest builds only for input: once a
    // field under the pointer shows its hover outline, the panel has still not opened.
    const std::vector<int> edges = field_edges(*shot, *w, 100, opened.look.button_top);
    ASSERT_GE(edges.size(), 2u);
    move_pointer(display_, w->x + w->width / 2, w->y + (edges[0] + edges[1]) / 2);
    ASSERT_TRUE(eventually([&] {
      shot = Screenshot::take(display_);
      return shot && count_colour(*shot, *w, 70, edges[0] - 3, 450, edges[1] + 3, kAccent, 8) > 300;
    })) << "the field under the pointer shows no hover outline";
    EXPECT_TRUE(field_hovered(*shot, *w, 100, opened.look.button_top)) << "the sign-in's measuring would miss it";
    EXPECT_FALSE(look_at(*shot, *w).v1_window);
    EXPECT_EQ(second.close_and_wait(), std::optional<int>(0));
    EXPECT_EQ(read_text(second.settings_file()), kV1FeaturesSeenSettings) << "nothing is saved on exit";
  }
  {
    write_text(dir_.sub("config/quillmarsh/settings.json"), "{\"suppress_v1_features_on_startup\": tru");
    ClientRun third(display_, dir_.path());
    auto w = third.wait_for_window();
    ASSERT_TRUE(w.has_value());
    third.move_pointer_away(*w);
    std::optional<Screenshot> shot;
    EXPECT_TRUE(eventually([&] {
      shot = Screenshot::take(display_, shot_path("v1-corrupt-settings"));
      return shot && look_at(*shot, *w).v1_window;
    })) << "a corrupt settings file gives the defaults: the panel opens";
    EXPECT_EQ(third.close_and_wait(), std::optional<int>(0));
  }
}

}  // namespace
}  // namespace qm::native::test
