/*
 * Draws the update notice whenever it is called and handles its two clicks: one opens the download
 * page through the given opener, the other sets the caller's `dismissed`. Items placed with the
 * wrapping helper share a row while they fit, so their width has to be measured before they are
 * drawn.
 */
#include <imgui.h>

#include "client/core/base/log.hpp"
#include "client/core/base/text.hpp"
#include "client/native/ui/widgets.hpp"
#include "client/native/screens/account_screens.hpp"

namespace qm::native {

using namespace ui;

namespace {

// Places the next item on the current row when it fits, else on a new line.
void flow(float item_width) {
  const float right = ImGui::GetWindowContentRegionMax().x;
  ImGui::SameLine();
  // Both positions are relative to the window, so they compare directly. NewLine takes back the
  // SameLine above.
  if (ImGui::GetCursorPosX() + item_width > right) ImGui::NewLine();
}

}  // namespace

void update_notice(const broker::UpdateHint& hint, bool& dismissed, UrlOpener& opener) {
  const std::string headline =
      "Quillmarsh " + hint.recommended_version + " is available. This client is " + hint.running_version + ".";
  text(shown_text(headline), strong(kBodySize, kInk));
  const std::string_view advice = "Download the signed release manually and verify it before installing.";
  flow(text_size(advice, plain(kBodySize)).x);
  text(advice, plain(kBodySize, kInk));
  // Placed without `flow`, so the metadata starts a line of its own.
  if (hint.metadata_url) text("Metadata: " + shown_text(*hint.metadata_url), plain(kBodySize, kAccent));
  // Light text needs a dark fill to be readable.
  const ImVec2 size = plain_button_size("Open downloads");
  flow(size.x);
  if (filled_button("##open_downloads", "Open downloads", plain(kBodySize, kPaper), size, kDeep)) {
    // A failed open is only logged; the notice stays up.
    if (auto err = opener.open(hint.download_page)) {
      log::warn("quillmarsh", "manual update link open failed", {{"error", *err}, {"url", hint.download_page}});
    }
  }
  flow(plain_button_size("Dismiss").x);
  if (plain_button("##dismiss_update", "Dismiss")) dismissed = true;
}

}  // namespace qm::native
