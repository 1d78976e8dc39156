#pragma once
// A UrlOpener for tests: records every address and answers with a scripted error.

#include <optional>
#include <string>
#include <vector>

#include "client/native/platform/url_opener.hpp"

namespace qm::native {

class FakeUrlOpener final : public UrlOpener {
 public:
  std::optional<std::string> open(const std::string& url) override {
    opened.push_back(url);
    if (auto refusal = refuse_url(url)) return refusal;
    return error;
  }
  std::vector<std::string> opened;
  std::optional<std::string> error;
};

}  // namespace qm::native
