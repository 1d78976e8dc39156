/*
 * Draws the controls for one pending print job and reports button clicks. Printer, copies, sides
 * and paper are written straight into the job, so the choices last from frame to frame, while
 * Print and Cancel only set flags in the returned output for the caller to act on. The option
 * controls appear only when there are printers; otherwise a message takes their place.
 */
#include "client/native/printing/printer_panel.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "client/core/base/text.hpp"
#include "client/native/ui/theme.hpp"
#include "client/native/ui/widgets.hpp"

namespace qm::native {

namespace {

constexpr const char* kPaperLabels[] = {"A4", "Letter", "Legal"};

void printer_options(PendingPrintJob& job) {
  // selected serves as a position in printers here but is set from p.index below, so each
  // printer's index must equal its position in the list.
  const bool valid = job.selected < job.printers.size();
  const std::string shown = valid ? printer_label(job.printers[job.selected]) : std::string("No printer found");
  ImGui::SetNextItemWidth(280.0f);
  // The built-in preview stays empty because combo_preview draws the label after the block,
  // whether the list is open or closed.
  if (ImGui::BeginCombo("Printer", "", ImGuiComboFlags_CustomPreview)) {
    for (const LocalPrinter& p : job.printers) {
      // Built from the index, so two printers with the same name still get different ids.
      const std::string id = "##printer" + std::to_string(p.index);
      if (ui::selectable(id.c_str(), printer_label(p), p.index == job.selected)) job.selected = p.index;
    }
    ImGui::EndCombo();
  }
  ui::combo_preview(shown);
}

void copies_and_duplex(PendingPrintJob& job) {
  ui::text("Copies", ui::plain(ui::kBodySize, ui::kInk));
  ImGui::SameLine();
  // The widget edits a clamped local copy, so a count of 0 shows as 1; job.copies changes only
  // when the user changes the value. AlwaysClamp limits typed numbers too: 250 becomes 99.
  std::uint32_t copies = std::clamp<std::uint32_t>(job.copies, 1, 99);
  const std::uint32_t lo = 1;
  const std::uint32_t hi = 99;
  ImGui::SetNextItemWidth(80.0f);
  if (ImGui::DragScalar("##copies", ImGuiDataType_U32, &copies, 0.25f, &lo, &hi, "%u", ImGuiSliderFlags_AlwaysClamp)) {
    job.copies = std::clamp(copies, lo, hi);
  }
  ImGui::SameLine(0.0f, 16.0f);
  // The range check comes first, so an invalid selection never indexes the list and simply
  // disables the checkbox.
  const bool duplex = job.selected < job.printers.size() && job.printers[job.selected].duplex;
  ImGui::BeginDisabled(!duplex);
  ImGui::PushStyleColor(ImGuiCol_Text, ui::kInk);
  ImGui::Checkbox("Two-sided", &job.two_sided);
  ImGui::PopStyleColor();
  ImGui::EndDisabled();
}

void paper_options(PendingPrintJob& job) {
  ImGui::SetNextItemWidth(140.0f);
  // Keeps the label lookup inside the three entries: a paper value of 7 previews as "Legal",
  // though no entry in the list is marked.
  if (ImGui::BeginCombo("Paper", kPaperLabels[std::min<std::size_t>(job.paper, 2)])) {
    for (std::uint8_t i = 0; i < 3; ++i) {
      if (ImGui::Selectable(kPaperLabels[i], job.paper == i)) job.paper = i;
    }
    ImGui::EndCombo();
  }
}

void print_buttons(const PendingPrintJob& job, PrinterPanelOutput& out) {
  // Print needs a printer and an idle job. Cancel below needs only the idle job, so a job can
  // still be dismissed when no printer is listed.
  ImGui::BeginDisabled(job.printers.empty() || job.busy);
  if (ui::filled_button("##print", job.busy ? "Printing\xe2\x80\xa6" : "Print", ui::strong(ui::kBodySize, ui::kPaper),
                        ImVec2(110.0f, 0.0f), ui::kDeep)) {
    out.print_requested = true;
  }
  ImGui::EndDisabled();
  ImGui::SameLine(0.0f, 8.0f);
  ImGui::BeginDisabled(job.busy);
  if (ui::plain_button("##cancel", "Cancel", ui::kDeep)) out.cancel_requested = true;
  ImGui::EndDisabled();
}

}  // namespace

std::string printer_label(const LocalPrinter& printer) {
  // A printer's name comes from the spooler, which may list a shared printer named by
  // anyone: its first few hundred characters.
  const std::string name = shown_text(printer.name);
  return printer.is_default ? name + " (default)" : name;
}

PrinterPanelOutput printer_panel(PendingPrintJob& job) {
  PrinterPanelOutput out;
  ImGui::PushStyleColor(ImGuiCol_Text, ui::kInk);
  ImGui::PushTextWrapPos(0.0f);
  ui::text("From your workspace: " + shown_text(job.title), ui::plain(ui::kBodySize, ui::kInk));
  ImGui::PopTextWrapPos();
  ui::add_space(10.0f);
  if (!job.printers.empty()) {
    printer_options(job);
    ui::add_space(8.0f);
    copies_and_duplex(job);
    ui::add_space(6.0f);
    paper_options(job);
  } else {
    // "No printers" only when the spooler answered with none; a spooler that could not be
    // asked (not running, say) means printing is unavailable, whatever printers exist.
    ui::text(job.printers_unavailable ? kPrintingUnavailable : kNoPrintersFound, ui::plain(13.0f, ui::kAlert));
  }
  ui::add_space(14.0f);
  print_buttons(job, out);
  if (job.status) {
    ui::add_space(8.0f);
    ui::wrapped_text(shown_text(*job.status), ui::plain(12.0f, ui::kAlert));
  }
  ImGui::PopStyleColor();
  return out;
}

}  // namespace qm::native
