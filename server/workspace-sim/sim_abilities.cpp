/*
 * Holds two fixed lists of ability names and turns a comma-separated list into a vector of them.
 * The parser expands the workspace shorthand from one list and validates other names against the
 * other, keeping first-seen order without duplicates.
 */
#include "server/workspace-sim/sim_abilities.hpp"

#include <algorithm>

namespace qm::sim {

const std::vector<std::string>& known_abilities() {
  static const std::vector<std::string> names = {
      "print",          "clipboard_copy_out",       "clipboard_paste_in",   "file_download",
      "file_upload",    "usb",                      "scanner",              "audio",
      "chat",           "recording",                "remote_shell",         "remote_shell_elevated",
      "multi_monitor",  "session_transfer",         "collaboration",        "sso_session",
      "wake_on_lan",    "endpoint_reboot",          "reconnect_session",    "custom_branding",
      "session_suspend_resume", "published_app_launch", "local_folder_sharing", "desktop_sharing_admin",
      "session_profile_metadata", "client_download_metadata",
  };
  return names;
}

const std::vector<std::string>& workspace_abilities() {
  static const std::vector<std::string> names = {"clipboard_copy_out", "clipboard_paste_in", "file_upload",
                                                 "file_download",      "print",              "audio",
                                                 "chat"};
  return names;
}

std::optional<std::vector<std::string>> parse_granted_abilities(std::string_view list) {
  std::vector<std::string> out;
  const auto add = [&out](const std::string& name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  };
  while (!list.empty()) {
    // Without a comma find returns npos, which min turns into the rest of the list. For
    // "print,chat" the first pass takes 5 characters and drops 6; the second takes 4 and drops
    // min(5, 4) = 4, which empties the list and ends the loop.
    const std::size_t comma = std::min(list.find(','), list.size());
    const std::string name(list.substr(0, comma));
    list.remove_prefix(std::min(comma + 1, list.size()));
    if (name == "workspace") {
      // Going through add keeps "print,workspace" from listing print twice.
      for (const auto& n : workspace_abilities()) add(n);
    } else if (name == "none" || name.empty()) {
      // This only skips the item, so "print,none" still grants print. Blanks are not trimmed: "
      // chat" counts as an unknown name.
      continue;
    } else if (std::find(known_abilities().begin(), known_abilities().end(), name) != known_abilities().end()) {
      add(name);
    } else {
      // One unknown name discards the whole result, so callers can tell a bad list from a valid
      // one that grants nothing.
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace qm::sim
