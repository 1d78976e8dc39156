#pragma once
// The channel-2 printer message, both directions: one JSON object per multiplex frame,
// tagged by "op". The workspace sends job requests and document chunks; the client
// announces its printers and answers each job.
//
//   auto frame = parse_printer_frame(payload);          // what the link hands the printer task
//   if (auto* chunk = std::get_if<PrinterFrame::JobChunk>(&*frame)) ...
//   auto bytes = encode_printer_frame(PrinterFrame::JobAccepted{"j1"});
//   // {"op":"job-accepted","job_id":"j1"}
//
// Both directions check the same content rules (validate_printer_frame), so a frame the
// client builds badly is refused before it is sent, never trimmed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/core/json/json_record.hpp"
#include "client/core/base/result.hpp"

namespace qm {

// The requested print settings. Every key may be missing ({} is valid). The endpoint
// relay's print payloads carry this record and PrinterDescriptor too, written with every
// member (see relay_wire/payload.hpp).
struct PrintOptions {
  bool duplex = false;
  bool color = false;
  std::uint32_t copies = 0;  // 0 is read as 1 by the printer task
  std::string media_size;    // a PWG media name such as "na_letter_8.5x11in"
  friend bool operator==(const PrintOptions&, const PrintOptions&) = default;
};

// One printer as the client announces it. Note `color` before `duplex` here; the order
// is part of the wire format.
struct PrinterDescriptor {
  std::string id;
  std::string display_name;
  std::string make_model;
  bool color = false;
  bool duplex = false;
  std::vector<std::string> mime_supported;
  friend bool operator==(const PrinterDescriptor&, const PrinterDescriptor&) = default;
};

namespace printer_frame {

struct Announce {
  std::uint64_t seq = 0;
  std::vector<PrinterDescriptor> printers;
  friend bool operator==(const Announce&, const Announce&) = default;
};

struct JobRequest {
  std::string job_id;
  std::string printer_id;
  std::string mime_type;
  std::optional<std::uint64_t> total_bytes;
  std::string title;
  PrintOptions options;
  friend bool operator==(const JobRequest&, const JobRequest&) = default;
};

struct JobChunk {
  std::string job_id;
  std::uint32_t seq = 0;
  std::string data_b64;
  bool last = false;
  friend bool operator==(const JobChunk&, const JobChunk&) = default;
};

struct JobAccepted {
  std::string job_id;
  friend bool operator==(const JobAccepted&, const JobAccepted&) = default;
};

struct JobDone {
  std::string job_id;
  std::optional<std::uint32_t> pages;
  std::optional<std::uint64_t> bytes;
  friend bool operator==(const JobDone&, const JobDone&) = default;
};

struct JobError {
  std::string job_id;
  std::string message;
  friend bool operator==(const JobError&, const JobError&) = default;
};

}  // namespace printer_frame

enum class PrinterOp : std::uint8_t { Announce, JobRequest, JobChunk, JobAccepted, JobDone, JobError };

struct PrinterFrame : std::variant<printer_frame::Announce, printer_frame::JobRequest, printer_frame::JobChunk,
                                   printer_frame::JobAccepted, printer_frame::JobDone, printer_frame::JobError> {
  using variant::variant;
  using Announce = printer_frame::Announce;
  using JobRequest = printer_frame::JobRequest;
  using JobChunk = printer_frame::JobChunk;
  using JobAccepted = printer_frame::JobAccepted;
  using JobDone = printer_frame::JobDone;
  using JobError = printer_frame::JobError;

  PrinterOp op() const { return static_cast<PrinterOp>(index()); }
  friend bool operator==(const PrinterFrame&, const PrinterFrame&) = default;
};

// Display texts: "printer parse: {}" (the payload is not a frame) and "printer rejected:
// {}" (a frame that breaks a content rule).
struct PrinterFrameError {
  enum class Kind : std::uint8_t { Parse, Rejected };
  Kind kind = Kind::Parse;
  std::string detail;
  std::string text() const;
  friend bool operator==(const PrinterFrameError&, const PrinterFrameError&) = default;
};

// The six media types a print job or an announced printer may name, byte for byte.
inline constexpr std::string_view kPrintMimeTypes[] = {"image/urf",       "image/png",
                                                       "image/jpeg",      "application/pdf",
                                                       "application/postscript", "application/vnd.cups-raw"};
bool is_print_mime_type(std::string_view s);

// The keys of a print job request, in field order; the channel's job request and the
// endpoint relay's "print_job_request" share them.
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
  return identify_print_job_request_field(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

// Limits of the content rules.
inline constexpr std::size_t kMaxChunkB64Bytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxAnnouncedPrinters = 64;
inline constexpr std::size_t kMaxPrinterIdBytes = 128;

// The content rules: nothing, or the fixed text of the first rule the frame breaks.
std::optional<std::string_view> validate_printer_frame(const PrinterFrame& frame);

Result<PrinterFrame, PrinterFrameError> parse_printer_frame(std::span<const std::uint8_t> payload);
Result<PrinterFrame, PrinterFrameError> parse_printer_frame(std::string_view payload);
Result<std::vector<std::uint8_t>, PrinterFrameError> encode_printer_frame(const PrinterFrame& frame);

// Debug renderings for log events: the type or variant name and each field in order.
// Document bytes and titles are shown by their length only.
std::string debug_string(const PrinterFrame& frame);
std::string debug_string(const PrintOptions& options);
std::string debug_string(const PrinterDescriptor& printer);

// ---- JSON tables ------------------------------------------------------------------

constexpr auto json_record(json::For<PrintOptions>) {
  using O = PrintOptions;
  return json::record<O>("PrintOptions", json::field<&O::duplex>("duplex").or_default(),
                         json::field<&O::color>("color").or_default(), json::field<&O::copies>("copies").or_default(),
                         json::field<&O::media_size>("media_size").or_default().omit_default());
}

constexpr auto json_record(json::For<PrinterDescriptor>) {
  using D = PrinterDescriptor;
  return json::record<D>("PrinterDescriptor", json::field<&D::id>("id"), json::field<&D::display_name>("display_name"),
                         json::field<&D::make_model>("make_model"), json::field<&D::color>("color"),
                         json::field<&D::duplex>("duplex"), json::field<&D::mime_supported>("mime_supported"));
}

namespace printer_frame {

constexpr auto json_record(json::For<Announce>) {
  return json::record<Announce>("Announce", json::field<&Announce::seq>("seq"),
                                json::field<&Announce::printers>("printers"));
}

constexpr auto json_record(json::For<JobRequest>) {
  using R = JobRequest;
  const auto& k = kPrintJobRequestKeys;
  return json::record<R>("JobRequest", json::field<&R::job_id>(k[0]), json::field<&R::printer_id>(k[1]),
                         json::field<&R::mime_type>(k[2]), json::field<&R::total_bytes>(k[3]).omit_default(),
                         json::field<&R::title>(k[4]).or_default().omit_default(), json::field<&R::options>(k[5]));
}

constexpr auto json_record(json::For<JobChunk>) {
  using C = JobChunk;
  return json::record<C>("JobChunk", json::field<&C::job_id>("job_id"), json::field<&C::seq>("seq"),
                         json::field<&C::data_b64>("data_b64"), json::field<&C::last>("last").or_default());
}

constexpr auto json_record(json::For<JobAccepted>) {
  return json::record<JobAccepted>("JobAccepted", json::field<&JobAccepted::job_id>("job_id"));
}

constexpr auto json_record(json::For<JobDone>) {
  using D = JobDone;
  return json::record<D>("JobDone", json::field<&D::job_id>("job_id"), json::field<&D::pages>("pages").omit_default(),
                         json::field<&D::bytes>("bytes").omit_default());
}

constexpr auto json_record(json::For<JobError>) {
  return json::record<JobError>("JobError", json::field<&JobError::job_id>("job_id"),
                                json::field<&JobError::message>("message"));
}

}  // namespace printer_frame

constexpr auto json_union(json::For<PrinterFrame>) {
  return json::tagged_union<PrinterFrame>("PrinterFrame", "op", "announce", "job-request", "job-chunk", "job-accepted",
                                          "job-done", "job-error");
}

}  // namespace qm
