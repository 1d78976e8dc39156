// A download or print that fails after the user acted: the alert over the session, while
// it is fresh, the newest of the two kinds, and the banner's place and shape.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "client/core/link/session_links.hpp"
#include "client/core/printing/print_board.hpp"
#include "client/core/runtime/channel.hpp"
#include "client/native/screens/session_alert.hpp"
#include "client/native/testing/headless_imgui.hpp"

namespace qm::native {
namespace {

using namespace std::chrono_literals;

struct AlertFixture {
  std::shared_ptr<SessionLinks> links = make_session_links("http://127.0.0.1", "bearer", {});
  std::shared_ptr<SharedTransferBoard> transfers = std::make_shared<SharedTransferBoard>();
  std::shared_ptr<PrintBoard> prints = std::make_shared<PrintBoard>();
  std::pair<rt::Sender<PrinterFrame>, rt::Receiver<PrinterFrame>> replies = rt::make_channel<PrinterFrame>(8);

  AlertFixture() {
    links->upload.store(UploadContext{transfers, {}, {}});
    links->print_link.store(PrintContext{{}, prints, replies.first});
  }
  void failed_download(const std::string& name) {
    TransferRecord r;
    r.transfer_id = "t-" + name;
    r.filename = name;
    r.direction = TransferDirection::Download;
    insert_transfer(*transfers, std::move(r));
    record_transfer_failure(*transfers, "t-" + name, "write destination failed: No space left on device (os error 28)");
  }
  Instant download_alert_at() {
    std::lock_guard<std::mutex> lock(transfers->mutex);
    return transfers->board.alert->at;
  }
};

TEST(SessionAlert, AFailedDownloadIsShownForAFewSecondsThenTheDrawerKeepsIt) {
  AlertFixture f;
  EXPECT_FALSE(fresh_session_alert(*f.links, now_mono()));
  // An upload's failure is no alert: it happened in the open drawer.
  TransferRecord up;
  up.transfer_id = "u";
  up.filename = "up.txt";
  insert_transfer(*f.transfers, std::move(up));
  record_transfer_failure(*f.transfers, "u", "server-aborted");
  EXPECT_FALSE(fresh_session_alert(*f.links, now_mono()));

  f.failed_download("report.pdf");
  const Instant at = f.download_alert_at();
  const std::string text = "Download failed for report.pdf: write destination failed: No space left on device (os error 28)";
  auto shown = fresh_session_alert(*f.links, at);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->text, text);
  EXPECT_EQ(shown->left, kAlertShownFor);
  shown = fresh_session_alert(*f.links, at + 5900ms);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->left, 100ms) << "the frame is asked to come back when it goes";
  EXPECT_FALSE(fresh_session_alert(*f.links, at + kAlertShownFor));
  // Gone from over the session, kept in the drawer.
  std::lock_guard<std::mutex> lock(f.transfers->mutex);
  EXPECT_EQ(f.transfers->board.notices.back(), text);
}

TEST(SessionAlert, TheNewestOfADownloadAndAPrintIsShown) {
  AlertFixture f;
  f.failed_download("a.bin");
  const Instant download_at = f.download_alert_at();
  auto print_failed_at = [&](Instant at) {
    std::lock_guard<std::mutex> lock(f.prints->mutex);
    f.prints->alert = Alert{print_failed_text("Invoice", "copy 1/1: printer on fire"), at};
  };
  print_failed_at(download_at - 1s);
  auto shown = fresh_session_alert(*f.links, download_at + 1s);
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->text.find("a.bin"), std::string::npos) << shown->text;
  print_failed_at(download_at + 1ms);
  shown = fresh_session_alert(*f.links, download_at + 1s);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->text, "Printing \xe2\x80\x9cInvoice\xe2\x80\x9d failed: copy 1/1: printer on fire");
  // A session without file transfer or printing has nothing to show.
  auto bare = make_session_links("http://127.0.0.1", "bearer", {});
  EXPECT_FALSE(fresh_session_alert(*bare, now_mono()));
}

// The banner after enough frames for an auto-sized window to settle.
ImGuiWindow* banner_settled(const std::string& text, ImVec2 pos, ImVec2 size) {
  for (int i = 0; i < 3; ++i) {
    ImGui::NewFrame();
    // Something else in front first: the banner must come out on top of it.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::Begin("##central");
    ImGui::End();
    session_alert_banner(ShownAlert{text, 1s}, pos, size);
    ImGui::Render();
  }
  return ImGui::FindWindowByName("##session_alert");
}

TEST(SessionAlert, TheBannerSitsAtTheTopCentreOfTheSessionInFrontAndTakesNoClicks) {
  test::HeadlessImGui gui(ImVec2(1280, 800));
  const ImVec2 pos(0, 40);  // below an update notice, say
  const ImVec2 size(1280, 760);
  ImGuiWindow* w = banner_settled("Download failed for a.bin: The file integrity check failed. Retry the transfer.", pos, size);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->Active);
  EXPECT_NEAR(w->Pos.x + w->Size.x * 0.5f, 640.0f, 1.0f);
  EXPECT_EQ(w->Pos.y, 56.0f);
  EXPECT_NE(w->Flags & ImGuiWindowFlags_NoInputs, 0);
  EXPECT_EQ(ImGui::GetCurrentContext()->Windows.back(), w) << "drawn in front";
  const ImVec2 one_line = w->Size;

  // A long text wraps: the banner grows down, never wider than the wrap width.
  w = banner_settled("Download failed for " + std::string(200, 'x') + ": write destination failed: No such file or "
                     "directory (os error 2)", pos, size);
  ASSERT_TRUE(w);
  EXPECT_GT(w->Size.y, one_line.y);
  EXPECT_LE(w->Size.x, 560.0f + 2 * 12.0f + 2.0f);
  EXPECT_NEAR(w->Pos.x + w->Size.x * 0.5f, 640.0f, 1.0f);

  // A narrow window keeps it inside.
  w = banner_settled("Printing \xe2\x80\x9cInvoice\xe2\x80\x9d failed: copy 1/1: printer on fire", ImVec2(0, 0),
                     ImVec2(480, 680));
  ASSERT_TRUE(w);
  EXPECT_GE(w->Pos.x, 0.0f);
  EXPECT_LE(w->Pos.x + w->Size.x, 480.0f);
}

}  // namespace
}  // namespace qm::native
