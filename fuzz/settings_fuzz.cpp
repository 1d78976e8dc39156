// The settings file as any bytes: never crashes, and whatever loads saves to a text
// that loads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/native/settings/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qm::native::PersistedSettings s = qm::native::parse_settings(text);
  if (qm::native::parse_settings(qm::native::settings_text(s)) != s) std::abort();
  return 0;
}
