/*
 * Turns a session's granted flags into one diagnostics line: labels are gathered in a fixed order,
 * then joined with commas.
 */
#include "client/core/link/abilities.hpp"

#include <vector>

namespace qm {

std::string allowed_summary(const Abilities& a) {
  std::vector<const char*> labels;
  if (a.print) labels.push_back("print");
  // Both directions together share one label, so this test must come before the single ones.
  if (a.clipboard_copy_out && a.clipboard_paste_in) {
    labels.push_back("clipboard");
  } else if (a.clipboard_copy_out) {
    labels.push_back("copy-out");
  } else if (a.clipboard_paste_in) {
    labels.push_back("paste-in");
  }
  if (a.file_download) labels.push_back("download");
  if (a.file_upload) labels.push_back("upload");
  if (a.usb) labels.push_back("usb");
  if (a.scanner) labels.push_back("scanner");
  if (a.audio) labels.push_back("audio");
  if (a.chat) labels.push_back("chat");
  if (a.recording) labels.push_back("recording");
  if (a.remote_shell) labels.push_back("remote shell");
  if (a.remote_shell_elevated) labels.push_back("elevated shell");
  if (a.collaboration) labels.push_back("collaboration");
  // Also reached when only unlabelled flags, such as multi_monitor, are set; the list is therefore
  // never empty when joined.
  if (labels.empty()) labels.push_back("view-only session");

  std::string text = "allowed: ";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) text += ", ";
    text += labels[i];
  }
  return text;
}

}  // namespace qm
