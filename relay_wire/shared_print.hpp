#pragma once
// The printing subsystem's shapes that the relay's print payloads carry: the announced
// printer, the job options and the key matcher of a job request. The session's printer
// channel speaks the same shapes; they live here until that subsystem's own copy and this
// one are merged into one.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/base/json.hpp"

namespace qm::relay {

struct PrinterDescriptor {
  std::string id;
  std::string display_name;
  std::string make_model;
  bool color = false;
  bool duplex = false;
  std::vector<std::string> mime_supported;
  friend bool operator==(const PrinterDescriptor&, const PrinterDescriptor&) = default;
};
constexpr auto json_record(json::For<PrinterDescriptor>) {
  return json::record<PrinterDescriptor>(
      "PrinterDescriptor", json::field<&PrinterDescriptor::id>("id"),
      json::field<&PrinterDescriptor::display_name>("display_name"),
      json::field<&PrinterDescriptor::make_model>("make_model"), json::field<&PrinterDescriptor::color>("color"),
      json::field<&PrinterDescriptor::duplex>("duplex"),
      json::field<&PrinterDescriptor::mime_supported>("mime_supported"));
}

struct PrintOptions {
  bool duplex = false;
  bool color = false;
  std::uint32_t copies = 0;
  std::string media_size;
  friend bool operator==(const PrintOptions&, const PrintOptions&) = default;
};
constexpr auto json_record(json::For<PrintOptions>) {
  return json::record<PrintOptions>("PrintOptions", json::field<&PrintOptions::duplex>("duplex").or_default(),
                                    json::field<&PrintOptions::color>("color").or_default(),
                                    json::field<&PrintOptions::copies>("copies").or_default(),
                                    json::field<&PrintOptions::media_size>("media_size").or_default());
}

// The keys of a print job request, in field order; shared by the printer channel's job
// request and the relay's "print_job_request".
inline constexpr std::array<std::string_view, 6> kPrintJobRequestKeys = {"job_id",      "printer_id", "mime_type",
                                                                         "total_bytes", "title",      "options"};

// The field position of a job request key (0 to 5), or 6 for a key that names no field.
constexpr std::size_t identify_print_job_request_field(std::string_view key) {
  for (std::size_t i = 0; i < kPrintJobRequestKeys.size(); ++i) {
    if (kPrintJobRequestKeys[i] == key) return i;
  }
  return kPrintJobRequestKeys.size();
}
inline std::size_t identify_print_job_request_field_bytes(std::span<const std::uint8_t> key) {
  return identify_print_job_request_field(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

// The document types a print payload may name, compared exactly.
inline constexpr std::array<std::string_view, 6> kPrintMimeTypes = {
    "image/urf", "image/png", "image/jpeg", "application/pdf", "application/postscript", "application/vnd.cups-raw"};

constexpr bool print_mime_supported(std::string_view mime) {
  for (auto m : kPrintMimeTypes) {
    if (m == mime) return true;
  }
  return false;
}

}  // namespace qm::relay
