// The palette's actions and the diagnostics' rows, without drawing; where the palette's
// window sits, laid out headless.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "client/core/link/mux_session.hpp"
#include "client/core/link/session_links.hpp"
#include "client/core/rfb/rfb_session.hpp"
#include "client/native/screens/command_palette.hpp"
#include "client/native/screens/diagnostics.hpp"
#include "client/native/testing/headless_imgui.hpp"

namespace qm::native {
namespace {

// Where a palette action leaves its mark: one bool for each thing it can raise, and a count of the
// times a file picker was asked for. The inputs built here write back into this object, so it has
// to outlive them and stay where it is.
struct Flags {
  bool transfers = false, fit = false, diagnostics = false, chat = false, disconnect = false;
  int pickers = 0;
  // The picker callback captures this object and only counts, so no real dialog opens in a test.
  // Leaving out the abilities gives a session with none granted.
  PaletteInputs inputs(std::optional<UploadContext> upload, Abilities a = {}) {
    return PaletteInputs{std::move(upload), transfers, fit, diagnostics, chat, disconnect, a,
                         [this](UploadContext) { ++pickers; }};
  }
};

// Each call makes a new board, so the notices a test reads come from its own action. Download is
// granted either way; only the upload policy varies.
UploadContext upload_context(bool file_upload) {
  UploadContext u;
  u.board = std::make_shared<SharedTransferBoard>();
  u.abilities.file_upload = file_upload;
  u.abilities.file_download = true;
  return u;
}

TEST(CommandPalette, ButtonsRaiseTheirFlagsOnly) {
  Flags f;
  auto in = f.inputs(upload_context(true));
  // UploadFiles is left out because it is the one action that asks for a picker; the count below
  // must stay 0.
  for (auto a : {PaletteAction::TransferHistory, PaletteAction::ZoomDisplay, PaletteAction::Diagnostics,
                 PaletteAction::Chat, PaletteAction::Disconnect}) {
    apply_palette_action(a, in);
  }
  EXPECT_TRUE(f.transfers && f.fit && f.diagnostics && f.chat && f.disconnect);
  EXPECT_EQ(f.pickers, 0);
  apply_palette_action(PaletteAction::ZoomDisplay, in);  // set, never toggled back
  EXPECT_TRUE(f.fit);
}

TEST(CommandPalette, UploadFilesFollowsTheSessionsPolicy) {
  Flags allowed;
  auto in = allowed.inputs(upload_context(true));
  apply_palette_action(PaletteAction::UploadFiles, in);
  EXPECT_TRUE(allowed.transfers);
  EXPECT_EQ(allowed.pickers, 1);

  Flags denied;
  // Kept in a variable because the inputs receive a copy: both copies share one board through its
  // pointer, so the refusal's notice can be read here afterwards.
  auto ctx = upload_context(false);
  auto in2 = denied.inputs(ctx);
  apply_palette_action(PaletteAction::UploadFiles, in2);
  EXPECT_EQ(denied.pickers, 0);
  EXPECT_FALSE(denied.transfers);
  EXPECT_EQ(ctx.board->board.notices, std::vector<std::string>{"upload disabled by session policy"});

  Flags none;
  // With no upload context there is no policy to ask and no board to write a notice on, so the
  // action must leave everything as it was.
  auto in3 = none.inputs(std::nullopt);
  apply_palette_action(PaletteAction::UploadFiles, in3);
  EXPECT_EQ(none.pickers, 0);
  EXPECT_FALSE(none.transfers);
}

// The palette stays at the window's centre whatever the window's size does: opened on the
// first frame of a session, while the window still has the sign-in size, it is at the
// centre of the full screen once the window has grown to it, and back at the small
// window's centre when it shrinks again.
TEST(CommandPalette, StaysAtTheWindowsCentre) {
  test::HeadlessImGui gui(ImVec2(520, 700));
  Flags f;
  bool open = true;
  const auto centre_after_frames = [&](ImVec2 display) {
    // Set before NewFrame, which is where the toolkit takes in the display size.
    ImGui::GetIO().DisplaySize = display;
    for (int i = 0; i < 3; ++i) {  // the first frame measures the window
      ImGui::NewFrame();
      PaletteInputs in = f.inputs(std::nullopt);
      show_command_palette(open, in);
      ImGui::Render();
    }
    const ImGuiWindow* w = ImGui::FindWindowByName("Quillmarsh command palette");
    EXPECT_NE(w, nullptr);
    // EXPECT_NE lets the test run on, and ASSERT cannot be used in a lambda that returns a value,
    // so a window not found gives 0, 0 and fails the centre checks instead of crashing.
    return w ? std::pair{w->Pos.x + w->Size.x * 0.5f, w->Pos.y + w->Size.y * 0.5f} : std::pair{0.0f, 0.0f};
  };
  // One toolkit context serves all three sizes, so a position remembered from the size before
  // would show up as an error.
  for (const ImVec2 display : {ImVec2(520, 700), ImVec2(1280, 1024), ImVec2(520, 700)}) {
    const auto [x, y] = centre_after_frames(display);
    EXPECT_NEAR(x, display.x * 0.5f, 1.0f) << display.x << " x " << display.y;
    EXPECT_NEAR(y, display.y * 0.5f, 1.0f) << display.x << " x " << display.y;
  }
}

TEST(CommandPalette, FeaturesShowTheirGrants) {
  Abilities a;
  a.chat = a.audio = true;
  std::vector<std::pair<std::string_view, bool>> expected = {{"Chat", true},          {"Audio", true},
                                                             {"Recording", false},    {"Remote shell", false},
                                                             {"Elevated shell", false}, {"Collaboration", false}};
  // Vectors are compared, so the order of the features counts as well as their grants.
  EXPECT_EQ(session_features(a), expected);
}

TEST(Diagnostics, AbilitiesTextAndByteSizes) {
  Abilities a;
  EXPECT_EQ(abilities_text(a), "view-only session");
  a.clipboard_copy_out = true;
  a.audio = a.chat = true;
  // The words come in a fixed order, whatever order the abilities were set in.
  EXPECT_EQ(abilities_text(a), "copy-out, audio, chat");
  EXPECT_EQ(diagnostics_byte_size(1023), "1023 B");
  EXPECT_EQ(diagnostics_byte_size(1536), "1.5 KiB");
  EXPECT_EQ(diagnostics_byte_size(3u << 20), "3.0 MiB");
  // 5 x 2^30 is 5368709120, more than 32 bits hold, hence the ull.
  EXPECT_EQ(diagnostics_byte_size(5ull << 30), "5.0 GiB");
}

// A session before its first update, then after two: the counters as the panel shows them.
TEST(Diagnostics, SnapshotOfALiveSession) {
  ConnectedSession session;
  session.multiplex = "127.0.0.1:7443";
  session.welcome.geometry = {1280, 800};
  session.abilities.chat = true;
  session.links = std::make_shared<SessionLinks>();
  session.mux_stats = std::make_shared<mux::MuxStats>();
  // The local pointer shares the handle with the session, so counters changed through it below
  // appear in the next snapshot.
  auto rfb = std::make_shared<rfb::RfbSessionHandle>();
  rfb->stats = std::make_shared<rfb::RfbStats>();
  session.rfb = rfb;

  auto rows_of = [](const DiagnosticsSnapshot& s) {
    std::map<std::string, std::string> m;
    for (const auto& section : diagnostics_sections(s)) {
      // Sections are flattened into one map by key. A row that is absent reads as an empty string,
      // so the comparison with its expected value fails.
      for (const auto& r : section) m[r.key] = r.value;
    }
    return m;
  };
  auto rows = rows_of(make_diagnostics_snapshot(session, now_mono()));
  EXPECT_EQ(rows["Session"], "live");
  EXPECT_EQ(rows["Server"], "127.0.0.1:7443");
  EXPECT_EQ(rows["Geometry"], "1280x800");
  EXPECT_EQ(rows["Abilities"], "chat");
  EXPECT_EQ(rows["Clipboard"], "enabled");
  EXPECT_EQ(rows["File upload"], "no");
  EXPECT_EQ(rows["Print picker"], "no");
  EXPECT_EQ(rows["Display mode"], "Sharp Text");
  EXPECT_EQ(rows["Display strategy"], "nearest-neighbour scaling and viewport-matched desktop sizing");
  EXPECT_EQ(rows["RFB frames"], "0");
  EXPECT_EQ(rows["RFB fps"], "0.0");
  EXPECT_EQ(rows["Frame age"], "0 us");

  // A single frame has no frame before it to measure from, so the rate stays 0.0 even with an
  // interval set.
  rfb->stats->frames = 1;
  rfb->stats->interval_us = 40000;
  EXPECT_EQ(rows_of(make_diagnostics_snapshot(session, now_mono()))["RFB fps"], "0.0");
  // From the second frame the interval counts: 1000000 / 40000 us gives 25.0 frames a second.
  rfb->stats->frames = 2;
  session.mux_stats->vnc_in_bytes = 2048;
  session.mux_stats->vnc_out_bytes = 3u << 20;
  session.links->upload.store(upload_context(true));
  session.view.display_mode = DisplayMode::OneToOne;
  // The snapshot's time is passed in, 5 ms after the stats' start, so the frame age is exactly
  // 5000 us however slowly the test runs.
  rows = rows_of(make_diagnostics_snapshot(session, rfb->stats->started + std::chrono::milliseconds(5)));
  EXPECT_EQ(rows["RFB fps"], "25.0");
  EXPECT_EQ(rows["Frame age"], "5000 us");
  EXPECT_EQ(rows["Mux local->remote"], "2.0 KiB");
  EXPECT_EQ(rows["Mux remote->local"], "3.0 MiB");
  EXPECT_EQ(rows["File upload"], "yes");
  EXPECT_EQ(rows["File download"], "yes");
  EXPECT_EQ(rows["Display mode"], "100% Pixel");
}

}  // namespace
}  // namespace qm::native
