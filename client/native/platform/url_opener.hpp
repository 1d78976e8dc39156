#pragma once
// Opening a web address in the user's default browser. Only https addresses are handed
// on: anything else (file:, custom schemes, plain http to a remote host) could run
// something local or leak what the page is about.

#include <optional>
#include <string>
#include <string_view>

namespace qm::native {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Starts the browser without waiting for it; the error text when it could not be started.
  virtual std::optional<std::string> open(const std::string& url) = 0;
};

// The refusal text for a URL that may not be opened, or nothing when it may.
std::optional<std::string> refuse_url(std::string_view url);

// The desktop's opener: "xdg-open" with the address as its only argument, no shell.
UrlOpener& system_url_opener();

}  // namespace qm::native
