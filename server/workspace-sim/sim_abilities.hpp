#pragma once
// The abilities the stand-in's Welcome grants: their JSON keys, read from the command
// line as a comma-separated list.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::sim {

// Every ability key a Welcome may carry, in wire order.
const std::vector<std::string>& known_abilities();

// What a real workspace grants a user by default: clipboard both ways, file upload and
// download, local printing, audio and chat.
const std::vector<std::string>& workspace_abilities();

// "print,chat" -> {"print", "chat"}; "workspace" stands for workspace_abilities() and
// "none" (or an empty list) for nothing. Nothing at all when a name is unknown.
std::optional<std::vector<std::string>> parse_granted_abilities(std::string_view list);

}  // namespace qm::sim
