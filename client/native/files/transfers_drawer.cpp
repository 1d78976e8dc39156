/*
 * Draws the transfers drawer anew on each call and turns its clicks into work done elsewhere. One
 * snapshot of the board feeds the rows, the notice and the audit list, so they agree with each
 * other within a frame. The two flags are written straight through their references and picker
 * requests go to start_picker_thread, while a retry or a notice dismissal is only noted during
 * drawing and carried out after the last widget. The session's abilities decide which upload and
 * downloads-folder controls appear.
 */
#include "client/native/files/transfers_drawer.hpp"

#include <imgui.h>

#include "client/native/files/drawer_model.hpp"
#include "client/native/files/file_facilities.hpp"
#include "client/native/files/picker_actions.hpp"
#include "client/native/files/uploads.hpp"
#include "client/native/ui/next_frame.hpp"
#include "client/native/ui/widgets.hpp"

namespace qm::native {

void transfer_list_panel(bool& open, const UploadContext& context, bool& show_audit) {
  using namespace ui;
  SharedTransferBoard& board = *context.board;
  const bool upload_allowed = context.abilities.file_upload;
  const bool download_allowed = context.abilities.file_download;

  ImGui::PushID("transfers");
  // Header.
  text("File transfers", strong(17.0f, kPaper));
  // Right-aligns the button: with a content edge at 700 and a button 50 wide, it starts at 650.
  ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - plain_button_size("Hide").x);
  // Clearing the flag does not cut this frame short; the rest of the panel is still drawn, which
  // keeps PushID and PopID paired.
  if (plain_button("##hide", "Hide")) open = false;

  // Snapshot.
  const DrawerSnapshot snap = take_drawer_snapshot(board);
  // An item with width but no height: it holds the content at least 680 wide even when there are
  // no rows.
  ImGui::Dummy(ImVec2(680.0f, 0.0f));

  // Toolbar.
  if (upload_allowed) {
    if (filled_button("##upload_files", "Upload files", strong(15.0f, kInk), ImVec2(124, 32), kAmber)) {
      start_picker_thread(PickerAction::UploadFiles, context);
    }
    ImGui::SameLine();
    if (filled_button("##upload_folder", "Upload folder", strong(15.0f, kPaper), ImVec2(132, 32), kAccent)) {
      start_picker_thread(PickerAction::UploadFolder, context);
    }
  } else {
    text("Upload disabled by session policy", plain(14.0f, kAmber));
  }
  ImGui::SameLine();
  if (plain_button("##audit", show_audit ? "Hide audit" : "Show audit")) show_audit = !show_audit;
  hover_tooltip("Show transfer history, destination paths, and diagnostic breadcrumbs");
  if (snap.transfers.empty()) {
    ImGui::SameLine();
    text("Idle - choose Upload files or Upload folder", plain(14.0f, kPaper));
  }

  // Note.
  if (upload_allowed) {
    text("Uploads are placed inside the remote workspace at Home > Downloads > Uploads. The workspace also has a "
         "Quillmarsh Uploads shortcut.",
         plain(12.0f, kPaper));
  }

  // Rows.
  std::optional<TransferRecord> retry;
  // One clock reading serves the whole loop, so the rows' time-dependent texts are worked out for
  // the same moment.
  const auto now = std::chrono::steady_clock::now();
  auto opener = file_facilities().opener;
  for (std::size_t i = 0; i < snap.transfers.size(); ++i) {
    const TransferRecord& r = snap.transfers[i];
    // The buttons in each row reuse ids such as "##open"; the row index on the id stack keeps them
    // apart.
    ImGui::PushID(static_cast<int>(i));
    const std::string label = row_label(r, now);
    // A row's text can change with time alone, without input or board news, so the row asks for a
    // frame at the moment its text goes stale.
    if (auto changes = row_text_changes_in(r, now)) request_frame_after(*changes);
    // A label wider than the bar (a failure's reason, a long name) would be cut on both
    // sides of the bar's centred overlay: it goes under the row, wrapped, instead.
    constexpr float kBarWidth = 410.0f;
    // Padding counts on both sides: with a FramePadding.x of 4, a label up to 402 wide fits the
    // 410 bar.
    const bool label_fits = label_size(label).x + 2.0f * ImGui::GetStyle().FramePadding.x <= kBarWidth;
    progress_bar(transfer_fraction(r), ImVec2(kBarWidth, 0.0f), label_fits ? std::string_view(label) : std::string_view());
    hover_tooltip(row_hover_text(r));
    // Folder is offered in whatever state a download with a local path is in; Open needs it to be
    // Done as well.
    if (r.direction == TransferDirection::Download && r.local_path) {
      if (r.status.state == TransferState::Done) {
        ImGui::SameLine();
        if (plain_button("##open", "Open")) {
          if (auto notice = open_downloaded_file(*opener, *r.local_path)) push_notice(board, *notice);
        }
        hover_tooltip("Open the downloaded file on this computer");
      }
      ImGui::SameLine();
      if (plain_button("##folder", "Folder")) {
        if (auto notice = open_download_folder(*opener, *r.local_path)) push_notice(board, *notice);
      }
      hover_tooltip("Open the local downloads folder on this computer");
    } else if (r.direction == TransferDirection::Upload && r.status.state == TransferState::Done) {
      ImGui::SameLine();
      text("Open Quillmarsh Uploads in the remote workspace", plain(12.0f, kPaper));
      hover_tooltip("In the remote desktop, open Quillmarsh Uploads or Files > Home > Downloads > Uploads");
    } else if (r.direction == TransferDirection::Upload && r.status.state == TransferState::Failed && r.local_path) {
      ImGui::SameLine();
      // Keeps a copy of the record; the upload is started from it once drawing is over.
      if (plain_button("##retry", "Retry")) retry = r;
      hover_tooltip("Retry this local upload");
    }
    if (!label_fits) {
      // The wrap position is measured in window coordinates, so the cursor's x is added to the
      // remaining width to reach the right edge.
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x);
      text(label, plain(13.0f, kPaper));
      ImGui::PopTextWrapPos();
    }
    ImGui::PopID();
  }

  // Hidden rows.
  if (snap.hidden > 0) text(std::to_string(snap.hidden) + " older transfer(s) hidden", plain(12.0f, kPaper));

  // Newest notice; a click dismisses it.
  bool dismiss = false;
  if (snap.newest_notice) {
    // One line: a long one (a peer's reason) ends in "..." and shows whole while hovered.
    const TextStyle style = plain(13.0f, kAmber);
    const std::string& notice = *snap.newest_notice;
    const std::string shown = elide_to_width(notice, style, ImGui::GetContentRegionAvail().x);
    dismiss = link("##notice", shown, style);
    // Differing lengths show that the text was shortened, and only then is the full notice worth a
    // tooltip.
    if (shown.size() != notice.size()) hover_tooltip(notice);
  }

  // Audit view.
  if (show_audit) {
    ImGui::Separator();
    text("Transfer audit", strong(13.0f, kPaper));
    if (snap.transfers.empty() && snap.audit.empty()) text("No transfer history yet", plain(12.0f, kPaper));
    for (const auto& r : snap.transfers) text(audit_row_text(r), plain(12.0f, kPaper));
    for (const auto& line : snap.audit) text("diag: " + line, plain(11.0f, kAmber));
  }

  // Downloads folder, when only downloads are allowed.
  if (download_allowed && !upload_allowed) {
    // Reached only when downloads are allowed and uploads are not.
    const std::string dir = shown_downloads_dir(snap.downloads_dir).string();
    if (filled_button("##downloads_dir", "Save remote downloads to this PC: " + dir, plain(12.0f, kPaper),
                      ImVec2(260, 28), kAccent)) {
      start_picker_thread(PickerAction::DownloadsDir, context);
    }
    hover_tooltip("Click to choose where remote-to-local downloads are saved on this PC");
  }
  ImGui::PopID();

  // Requests.
  if (retry) retry_upload(context, *retry);
  // Runs after the id scope is closed and the snapshot's notice has been drawn, so the board
  // changes only for later frames.
  if (dismiss) dismiss_newest_notice(board);
}

}  // namespace qm::native
