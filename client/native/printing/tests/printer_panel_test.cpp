// The printer panel laid out without a renderer and read back from what it draws: names
// from the spooler show exactly as they are, whatever they hold, and Print looks disabled
// whenever it is (no printers, or "Printing…" while the job is busy).

#include "client/native/printing/printer_panel.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "client/native/testing/headless_imgui.hpp"
#include "client/native/ui/theme.hpp"

namespace qm::native {
namespace {

// Frames of the prompt window with `job`; with `open_printers` the printer list is open.
void show(PendingPrintJob& job, bool open_printers = false, int frames = 3) {
  for (int i = 0; i < frames; ++i) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(100, 100));
    ImGui::SetNextWindowSize(ImVec2(420, 420));
    ImGui::Begin("prompt");
    if (open_printers && i == 0) ImGui::OpenPopupEx(ImHashStr("##ComboPopup", 0, ImGui::GetID("Printer")));
    printer_panel(job);
    ImGui::End();
    ImGui::Render();
  }
}

PendingPrintJob job_with(std::vector<std::string> names) {
  PendingPrintJob job;
  job.title = "Quarterly 100% report";
  for (std::size_t i = 0; i < names.size(); ++i) job.printers.push_back({names[i], names[i], i, i == 0, true});
  return job;
}

// A name with "##" or "###" in it is neither cut in the box nor in the list, and a "%"
// is no format directive.
TEST(PrinterPanel, NamesShowAsTheSpoolerGivesThem) {
  test::HeadlessImGui gui;
  PendingPrintJob job = job_with({"Desk##2", "Lab###x", "Lab###x", "Ink%s%n"});
  show(job);
  const std::string closed = test::drawn_text();
  EXPECT_NE(closed.find("Desk##2(default)"), std::string::npos) << closed;
  EXPECT_NE(closed.find("Quarterly100%report"), std::string::npos) << closed;

  show(job, true);
  const std::string open = test::drawn_text();
  EXPECT_NE(open.find("Desk##2(default)Lab###xLab###xInk%s%n"), std::string::npos) << open;
}

TEST(PrinterPanel, PrintLooksDisabledWhenItIs) {
  test::HeadlessImGui gui;
  const int disabled_alpha = static_cast<int>(255 * ImGui::GetStyle().DisabledAlpha);
  ASSERT_LT(disabled_alpha, 200);

  PendingPrintJob ready = job_with({"Desk"});
  show(ready);
  EXPECT_EQ(test::solid_alpha(ui::kDeep), 255) << "an enabled Print is filled deep green";
  EXPECT_NE(test::drawn_text().find("Print"), std::string::npos);

  PendingPrintJob none = job_with({});
  show(none);
  EXPECT_NE(test::drawn_text().find("Noprintersfoundonthiscomputer."), std::string::npos);
  EXPECT_EQ(test::solid_alpha(ui::kDeep), disabled_alpha) << "Print without printers looks enabled";

  PendingPrintJob busy = job_with({"Desk"});
  busy.busy = true;
  show(busy);
  EXPECT_NE(test::drawn_text().find("Printing\u2026"), std::string::npos);
  EXPECT_EQ(test::solid_alpha(ui::kDeep), disabled_alpha) << "\"Printing…\" looks enabled";
}

}  // namespace
}  // namespace qm::native
