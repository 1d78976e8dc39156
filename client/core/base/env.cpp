/*
 * Reads environment variables as checked UTF-8 and interprets switches: kill_switch_on passes what
 * env_var returns to kill_switch_value_on, which normalizes it before comparing.
 */
#include "client/core/base/env.hpp"

#include <cstdlib>

namespace qm {

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view sv(v);
  if (!is_valid_utf8(sv)) return std::nullopt;
  // Copied, since a later change to the environment may invalidate getenv's pointer.
  return std::string(sv);
}

// The result points into s and must not outlive its storage.
std::string_view trim_ascii_whitespace(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Bytes of multi-byte UTF-8 characters pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool kill_switch_value_on(std::string_view value) {
  std::string v = ascii_lower(utf8::trim(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool kill_switch_on(const char* name) {
  auto v = env_var(name);
  return v && kill_switch_value_on(*v);
}

}  // namespace qm
