// The client's chrome: the header bar, the About window, the "V1 features" panel and
// the diagnostics outside a session.

#include <imgui.h>

#include <algorithm>
#include <array>

#include "client/core/base/text.hpp"
#include "client/native/app/version.hpp"
#include "client/native/screens/screens.hpp"
#include "client/native/screens/diagnostics.hpp"
#include "client/native/ui/textures.hpp"
#include "client/native/ui/widgets.hpp"

namespace qm::native {

using namespace ui;

namespace {

// Holds bare pointers, which is fine for the string literals below because they live as long as
// the program.
struct FeatureRow {
  const char* feature;
  const char* status;
  const char* contract;
};

// The size must match the number of rows. One that is too large still compiles, but leaves rows of
// null pointers that v1_features_panel would pass on as text.
constexpr std::array<FeatureRow, 17> kFeatures = {{
    {"Client version", "V1", "current V1 client line"},
    {"Secure workspace login", "Available", "broker URL, username, password, and two-factor flow"},
    {"Forgot password help", "Available", "visible from the login screen before connecting"},
    {"Remember this device", "Available", "protected broker session token storage"},
    {"Display selection", "Available", "this screen or all screens at connection start"},
    {"Diagnostics", "Available", "version, platform, build, and session metadata"},
    {"Clipboard", "Policy-controlled", "text and file clipboard when granted by workspace policy"},
    {"File upload", "Available", "file picker, folder picker, drag/drop, and paste upload"},
    {"File download", "Available", "download location, transfer progress, and open downloaded files"},
    {"Transfer history", "Available", "Ctrl+Alt+Shift+F opens the transfer drawer"},
    {"Printer bridge", "Policy-controlled", "local print handling when enabled by workspace policy"},
    {"Chat", "Policy-controlled", "broker-granted channel-9 messaging with metadata-only audit"},
    {"Audio", "Policy-controlled", "broker-granted workspace audio with QUILLMARSH_AUDIO_DISABLE kill switch"},
    {"Recording", "Policy-controlled", "server-side encrypted recording controls, retention, and audit evidence"},
    {"Command panel / remote shell", "Policy-controlled",
     "broker-gated shell frames with redacted metadata audit and deny tests"},
    {"Collaboration", "Policy-controlled", "multi-operator session role, roster, controller, and revoke protocol support"},
    {"Manual updates", "Available", "signed release page and version guidance"},
}};

void diagnostics_heading() {
  text("Metadata-only support snapshot", strong(18.0f, kDeep));
  add_space(6.0f);
}

// Shared by both kinds of row, and the basis for the 520 in show_diagnostics_window.
constexpr float kRowWidth = 480.0f;

// Never shortens the value: a long one makes the row wider than kRowWidth. snapshot_row is the
// variant that cuts.
void diagnostics_row(std::string_view key, std::string_view value) {
  float start = ImGui::GetCursorPosX();
  text(key, strong(12.0f, kInk));
  ImGui::SameLine();
  // Values come from the workspace and the broker: a few hundred characters at most.
  text(shown_text(value), plain(12.0f, kInk));
  ImGui::SameLine();
  // The row is at least 480 points wide.
  float used = ImGui::GetCursorPosX() - start;
  // The filler makes up the missing width: with 200 used it is 280 wide. A row already past 480
  // would give a negative width, hence the clamp to zero.
  ImGui::Dummy(ImVec2(std::max(0.0f, kRowWidth - used), 1.0f));
}

// A row of the support snapshot: exactly the row's width, so that an id or error of any
// length ends in "..." inside a window that fits its rows; the whole value on hover (as
// much of it as a screen shows of a peer's text).
void snapshot_row(std::string_view key, std::string_view whole) {
  // Converted before measuring, so the width, the cut and the tooltip all refer to the same text.
  const std::string value = shown_text(whole);
  const float start = ImGui::GetCursorPosX();
  text(key, strong(12.0f, kInk));
  ImGui::SameLine();
  const TextStyle style = plain(12.0f, kInk);
  // Room for the value and the spacing before the filler, so that a cut row is no wider.
  const float room = kRowWidth - (ImGui::GetCursorPosX() - start) - ImGui::GetStyle().ItemSpacing.x;
  const std::string shown = elide_to_width(value, style, std::max(0.0f, room));
  text(shown, style);
  if (shown.size() != value.size()) hover_tooltip(value);
  ImGui::SameLine();
  ImGui::Dummy(ImVec2(std::max(0.0f, kRowWidth - (ImGui::GetCursorPosX() - start)), 1.0f));
}

void client_rows() {
  diagnostics_row("App", kProductTitle);
  diagnostics_row("Version", kClientVersion);
  diagnostics_row("Platform", "linux");
  diagnostics_row("Build", "release");
}

}  // namespace

// Reports clicks only through the flags and draws none of the windows. About and Diagnostics are
// only ever switched on here, while V1 toggles.
void header_panel(bool& show_about, bool& show_v1_features, bool& show_diagnostics) {
  const float row_h = 18.0f;
  float row_y = ImGui::GetCursorPosY();
  TextStyle title = strong(kBodySize, kPaper);
  // Centres the title in the 18-point row: a text 14 high starts 2 lower.
  ImGui::SetCursorPosY(row_y + (row_h - text_size(kProductTitle, title).y) * 0.5f);
  text(kProductTitle, title);

  // Right to left: About at the edge, then V1, then Diagnostics.
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  // The right edge of the next button, moved left as the buttons are placed. With an edge at 800,
  // a 50-wide About starts at 750, and with a gap of 8 the V1 button ends at 742.
  float right = ImGui::GetWindowContentRegionMax().x;
  const std::array<const char*, 3> labels = {"About", "V1", "Diagnostics"};
  for (std::size_t i = 0; i < labels.size(); ++i) {
    ImVec2 size = plain_button_size(labels[i]);
    right -= size.x;
    ImGui::SetCursorPos(ImVec2(right, row_y));
    std::string id = std::string("##hdr-") + labels[i];
    if (plain_button(id.c_str(), labels[i], kInk)) {
      // The index refers to the order of labels, so reordering them means changing these checks
      // too.
      if (i == 0) show_about = true;
      if (i == 1) show_v1_features = !show_v1_features;
      if (i == 2) show_diagnostics = true;
    }
    right -= gap;
  }
  // Sets the cursor just below the row, whatever height the buttons had.
  ImGui::SetCursorPosY(row_y + row_h);
}

// A null logo is allowed and simply leaves out the picture.
void about_panel(const GuiTexture* logo) {
  Column col = begin_column(ImGui::GetContentRegionAvail().x);
  if (logo) {
    // Fit 64 x 64, aspect kept.
    float w = static_cast<float>(logo->width()), h = static_cast<float>(logo->height());
    // The smaller ratio wins: a 128 x 64 logo gets 0.5 and shows as 64 x 32. A small one is
    // enlarged, 32 x 32 to 64 x 64. The lower bound of 1 prevents a division by zero.
    float scale = std::min(64.0f / std::max(w, 1.0f), 64.0f / std::max(h, 1.0f));
    center_next(col, w * scale);
    ImGui::Image(imgui_texture_id(*logo), ImVec2(w * scale, h * scale));
    add_space(8.0f);
  }
  centered_text(col, kProductTitle, strong(28.0f, kDeep));
  centered_text(col, "Private remote-workspace client", plain(kBodySize));
  add_space(10.0f);
  centered_text(col, "Version " + std::string(kClientVersion), plain(kBodySize));
  centered_text(col, "\u00A9 Quillmarsh. All rights reserved.", plain(kBodySize));
  centered_text(col, "Bundle ID: net.quillmarsh.client", plain(12.0f));
  end_column();
}

// close_requested is only ever set here, so the caller has to clear it.
void v1_features_panel(bool& do_not_show, bool& close_requested) {
  text("V1", strong(18.0f, kDeep));
  add_space(6.0f);
  // The table scrolls when the window is short; the choice and "Close" stay in view.
  const float footer = 12.0f + 6.0f + 8.0f + 18.0f + 2.0f * ImGui::GetStyle().ItemSpacing.y;
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(6.0f, 3.0f));
  // The table keeps at least 60 points, even if the footer then no longer fits. EndTable may be
  // called only when BeginTable returned true, whereas the style variable is popped in either
  // case.
  if (ImGui::BeginTable("##v1-features", 3, ImGuiTableFlags_RowBg | ImGuiTableFlags_ScrollY,
                        ImVec2(0.0f, std::max(60.0f, ImGui::GetContentRegionAvail().y - footer)))) {
    ImGui::TableSetupColumn("Feature", ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableSetupColumn("Status", ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableSetupColumn("V1 contract", ImGuiTableColumnFlags_WidthStretch);
    // The headings are an ordinary first row, so they scroll away with the rest; the names given
    // to TableSetupColumn are not drawn by themselves.
    ImGui::TableNextRow();
    for (const char* h : {"Feature", "Status", "V1 contract"}) {
      ImGui::TableNextColumn();
      text(h, strong(kBodySize, kInk));
    }
    for (const auto& row : kFeatures) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      text(row.feature, plain(kBodySize, kInk));
      ImGui::TableNextColumn();
      text(row.status, strong(kBodySize, kDeep));
      ImGui::TableNextColumn();
      wrapped_text(row.contract, plain(12.0f, kInk));
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  add_space(6.0f);
  text("Shortcuts: Ctrl+Alt+Shift+V shows this panel; Ctrl+Alt+Shift+D shows diagnostics.", plain(12.0f, kInk));
  add_space(8.0f);
  ImGui::Checkbox("Do not show this again", &do_not_show);
  ImGui::SameLine();
  if (plain_button("##v1-close", "Close", kInk)) close_requested = true;
}

// A null snapshot means that there is no live session; the client's own rows are shown even then.
void diagnostics_panel(const DiagnosticsSnapshot* snapshot) {
  diagnostics_heading();
  client_rows();
  if (!snapshot) {
    diagnostics_row("Session", "not live");
    return;
  }
  for (const auto& section : diagnostics_sections(*snapshot)) {
    ImGui::Separator();
    for (const auto& row : section) diagnostics_row(row.key, row.value);
  }
}

// Uses the cutting rows for the session's values, because an auto-sized window would otherwise
// grow with every long id or error.
void support_snapshot_panel(const SupportSnapshot& s) {
  diagnostics_heading();
  client_rows();
  ImGui::Separator();
  snapshot_row("Session", "live");
  snapshot_row("Mode", "Qel support endpoint");
  snapshot_row("Endpoint", s.endpoint_id);
  snapshot_row("Session ID", s.session_id);
  snapshot_row("Join ID", s.join_id);
  snapshot_row("Relay", s.relay_status);
  // Until a first frame is known the row says "waiting"; the error row below is left out
  // altogether while there is no error.
  snapshot_row("Latest frame", s.latest_frame ? *s.latest_frame : std::string("waiting"));
  if (s.last_error) snapshot_row("Last error", *s.last_error);
}

void show_support_snapshot_window(bool& open, const SupportSnapshot& s) {
  // Sized to its rows every frame: a "Last error" row that comes later shows whole, and
  // the window shrinks again when it goes.
  if (ImGui::Begin("Quillmarsh diagnostics", &open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize)) {
    support_snapshot_panel(s);
  }
  // ImGui requires End after every Begin, even when Begin returns false for a collapsed or hidden
  // window.
  ImGui::End();
}

// Has the same title as the support window, and ImGui identifies windows by title, so the two
// share position and settings. Shown in the same frame, they would merge into one.
void show_diagnostics_window(bool& open, const DiagnosticsSnapshot* snapshot) {
  // Applies only while ImGui has no remembered size, so a user's own resizing is kept. The width
  // leaves 40 points around the 480-point rows, and a height of 0 fits the content.
  ImGui::SetNextWindowSize(ImVec2(520.0f, 0.0f), ImGuiCond_FirstUseEver);
  if (ImGui::Begin("Quillmarsh diagnostics", &open, ImGuiWindowFlags_NoCollapse)) diagnostics_panel(snapshot);
  ImGui::End();
}

}  // namespace qm::native
