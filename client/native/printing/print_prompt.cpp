/*
 * Draws the window for the board's first job and acts on its buttons. With the slot and board
 * locked, printer_panel edits that job in place and returns the clicks. Once the board's lock is
 * released, act_on_print_prompt may yield a submission, which goes to a print thread.
 */
#include "client/native/printing/print_prompt.hpp"

#include <imgui.h>

#include "client/native/ui/theme.hpp"
#include "client/native/printing/print_job.hpp"
#include "client/native/printing/printer_panel.hpp"

namespace qm::native {

void print_prompt(const SessionLinks& links) {
  std::lock_guard<std::mutex> slot(links.print_link.mutex);
  if (!links.print_link.value) return;
  const PrintContext context = *links.print_link.value;
  PrinterPanelOutput out;
  {
    std::lock_guard<std::mutex> lock(context.board->mutex);
    if (context.board->jobs.empty()) return;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(420.0f, 420.0f), ImGuiCond_Appearing);
    ImGui::PushStyleColor(ImGuiCol_Text, ui::kDeep);
    const bool open = ImGui::Begin("Quillmarsh \xe2\x80\x94 Print job received", nullptr,
                                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings);
    ImGui::PopStyleColor();
    if (open) out = printer_panel(context.board->jobs.front());
    // ImGui needs End after every Begin, even when Begin returned false and the panel was skipped.
    ImGui::End();
  }
  if (auto submission = act_on_print_prompt(context, out.print_requested, out.cancel_requested)) {
    start_print_thread(std::move(*submission));
  }
}

}  // namespace qm::native
