#pragma once
// The support-mode launch: another program starts the client with an endpoint id and
// the path of a file holding a launch bearer token; the client then goes straight to
// the support session. Also the first screen of every start.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/base/result.hpp"
#include "client/native/session/screen_mode.hpp"
#include "client/native/app/ui_state.hpp"

namespace qm::native {

struct QelLaunchConfig {
  std::string broker_url;
  std::string endpoint_id;
  std::string bearer_file;
  ScreenMode screen_mode = ScreenMode::ThisScreen;
  friend bool operator==(const QelLaunchConfig&, const QelLaunchConfig&) = default;
};

// The bearer file must be a plain regular file of at most this size.
inline constexpr std::uint64_t kMaxBearerFileBytes = 64 * 1024;

// Arguments as the process got them, the program path first, byte for byte.
std::vector<std::string> process_arguments(int argc, char** argv);

// `s` with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// Nothing when no argument is "--qel-endpoint-id"; otherwise the configuration or the
// rejection reason. Touches no file. The endpoint id, broker URL and screen mode are
// text (bad UTF-8 becomes U+FFFD); the bearer file's path is kept byte for byte.
std::optional<Result<QelLaunchConfig, std::string>> read_launch_options(const std::vector<std::string>& args,
                                                                        std::string_view default_support_broker_url);

// Whether the command line asks for the usage text ("--help" or "-h"). Not in a
// support-mode launch: its options are read as they always were, whatever else is there.
bool help_requested(const std::vector<std::string>& args);

// The usage text: the options, where the log of a start goes (`log_folder`, chosen from
// this environment) and how to raise its level.
std::string usage_text(std::string_view log_folder);

// Reads the bearer file (a regular file, no link, at most 64 KiB, UTF-8), deletes it and
// returns the trimmed token; or the rejection reason. A file that cannot be read is
// left in place.
Result<std::string, std::string> consume_bearer_file(const std::string& path);

// The first screen of this start, with the launch's log events: the sign-in screen, the
// launch's ConnectRequest, or Ended with the rejection reason.
UiState first_screen(const std::vector<std::string>& args, std::string_view default_broker_url,
                     std::string_view default_support_broker_url);

}  // namespace qm::native
