/*
 * Turns printer message payloads into typed frames and back, and renders frames for the log.
 * Incoming JSON is read first and then held against the content rules; outgoing frames meet the
 * same rules before any JSON is written. A failure is either a parse fault, whose quoted values
 * are blanked out, or a rejection with one of the fixed texts below. The functions keep no state
 * between calls.
 */
#include "client/core/printing/printer_frame.hpp"

#include "client/core/base/log.hpp"

namespace qm {

namespace {

// The rule check returns views of these texts; they live as long as the program, so a view never
// outlasts its text.
constexpr std::string_view kChunkTooLarge = "printer: chunk too large";
constexpr std::string_view kUnsupportedJobMime = "printer: job requests unsupported mime";
constexpr std::string_view kTooManyPrinters = "printer: too many printers in one announce";
constexpr std::string_view kBadPrinterId = "printer: id missing or too long";
constexpr std::string_view kUnsupportedAnnounceMime = "printer: unsupported mime in announce";

// The reader's faults quote string values they refuse ("invalid type: string \"...\"").
// A refused value may be a document title or a piece of a document, and these texts end
// up in the log, so each quoted string is replaced by its length.
std::string redact_strings(const std::string& fault) {
  // For example, invalid type: string "abc", expected u32 becomes invalid type: string of 3
  // characters, expected u32.
  static constexpr std::string_view kMark = "string \"";
  std::string out;
  std::size_t i = 0;
  while (i < fault.size()) {
    const std::size_t at = fault.find(kMark, i);
    if (at == std::string::npos) {
      out.append(fault, i, std::string::npos);
      break;
    }
    out.append(fault, i, at - i);
    std::size_t j = at + kMark.size();
    std::size_t n = 0;
    while (j < fault.size() && fault[j] != '"') {
      // An escaped character is skipped as a pair, so an escaped quote does not end the string
      // early and let the rest of the value through. The pair counts as one character.
      if (fault[j] == '\\' && j + 1 < fault.size()) ++j;
      ++j;
      ++n;
    }
    out += "string of " + std::to_string(n) + " characters";
    // Continues after the closing quote. If the text ends inside a string, i lands on the end and
    // the loop stops, with the unfinished value still replaced by its length.
    i = j < fault.size() ? j + 1 : j;
  }
  return out;
}

PrinterFrameError parse_error(std::string text) { return {PrinterFrameError::Kind::Parse, redact_strings(text)}; }

std::string optional_text(const std::optional<std::uint64_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

}  // namespace

// The detail of a rejection carries its own prefix, so a full text reads "printer rejected:
// printer: chunk too large".
std::string PrinterFrameError::text() const {
  return (kind == Kind::Parse ? "printer parse: " : "printer rejected: ") + detail;
}

// Compares byte for byte: another letter case, or a parameter after the type, makes it
// unsupported.
bool is_print_mime_type(std::string_view s) {
  for (std::string_view m : kPrintMimeTypes) {
    if (m == s) return true;
  }
  return false;
}

std::optional<std::string_view> validate_printer_frame(const PrinterFrame& frame) {
  if (const auto* chunk = std::get_if<PrinterFrame::JobChunk>(&frame)) {
    // Measures the base64 text, not the document bytes: 16777216 characters pass and decode to at
    // most 12582912 bytes. The job's total size is not looked at here.
    if (chunk->data_b64.size() > kMaxChunkB64Bytes) return kChunkTooLarge;
  } else if (const auto* request = std::get_if<PrinterFrame::JobRequest>(&frame)) {
    if (!is_print_mime_type(request->mime_type)) return kUnsupportedJobMime;
  } else if (const auto* announce = std::get_if<PrinterFrame::Announce>(&frame)) {
    if (announce->printers.size() > kMaxAnnouncedPrinters) return kTooManyPrinters;
    // An announce without printers passes, as does a printer with an empty type list. The first
    // printer that breaks a rule decides the text, and its id is checked before its types. Frames
    // of the other kinds have no rule and pass.
    for (const PrinterDescriptor& p : announce->printers) {
      if (p.id.empty() || p.id.size() > kMaxPrinterIdBytes) return kBadPrinterId;
      for (const std::string& m : p.mime_supported) {
        if (!is_print_mime_type(m)) return kUnsupportedAnnounceMime;
      }
    }
  }
  return std::nullopt;
}

Result<PrinterFrame, PrinterFrameError> parse_printer_frame(std::string_view payload) {
  auto frame = json::read_text<PrinterFrame>(payload);
  if (!frame) return Err{parse_error(frame.error().text())};
  if (auto broken = validate_printer_frame(*frame)) {
    return Err{PrinterFrameError{PrinterFrameError::Kind::Rejected, std::string(*broken)}};
  }
  return std::move(frame).value();
}

// Views the same bytes as characters without copying them, so both overloads follow one path.
Result<PrinterFrame, PrinterFrameError> parse_printer_frame(std::span<const std::uint8_t> payload) {
  return parse_printer_frame(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

Result<std::vector<std::uint8_t>, PrinterFrameError> encode_printer_frame(const PrinterFrame& frame) {
  // Checked before serialising, so a frame that breaks a rule yields an error and no bytes.
  if (auto broken = validate_printer_frame(frame)) {
    return Err{PrinterFrameError{PrinterFrameError::Kind::Rejected, std::string(*broken)}};
  }
  const std::string text = json::to_text(frame);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string debug_string(const PrintOptions& o) {
  return "PrintOptions { duplex: " + std::string(o.duplex ? "true" : "false") +
         ", color: " + (o.color ? "true" : "false") + ", copies: " + std::to_string(o.copies) +
         ", media_size: " + log::debug_quote(o.media_size) + " }";
}

std::string debug_string(const PrinterDescriptor& p) {
  std::string mimes;
  // The separator goes in only once something has been written, so the list has no leading comma.
  for (const auto& m : p.mime_supported) mimes += (mimes.empty() ? "" : ", ") + log::debug_quote(m);
  return "PrinterDescriptor { id: " + log::debug_quote(p.id) + ", display_name: " + log::debug_quote(p.display_name) +
         ", make_model: " + log::debug_quote(p.make_model) + ", color: " + (p.color ? "true" : "false") +
         ", duplex: " + (p.duplex ? "true" : "false") + ", mime_supported: [" + mimes + "] }";
}

std::string debug_string(const PrinterFrame& frame) {
  // One overload for each kind of frame: a new alternative in PrinterFrame without one here stops
  // std::visit from compiling.
  struct Render {
    std::string operator()(const PrinterFrame::Announce& a) const {
      std::string printers;
      for (const auto& p : a.printers) printers += (printers.empty() ? "" : ", ") + debug_string(p);
      return "Announce { seq: " + std::to_string(a.seq) + ", printers: [" + printers + "] }";
    }
    std::string operator()(const PrinterFrame::JobRequest& r) const {
      return "JobRequest { job_id: " + log::debug_quote(r.job_id) + ", printer_id: " + log::debug_quote(r.printer_id) +
             ", mime_type: " + log::debug_quote(r.mime_type) + ", total_bytes: " + optional_text(r.total_bytes) +
             ", title: <" + std::to_string(r.title.size()) + " bytes>, options: " + debug_string(r.options) + " }";
    }
    std::string operator()(const PrinterFrame::JobChunk& c) const {
      return "JobChunk { job_id: " + log::debug_quote(c.job_id) + ", seq: " + std::to_string(c.seq) + ", data_b64: <" +
             std::to_string(c.data_b64.size()) + " bytes>, last: " + (c.last ? "true" : "false") + " }";
    }
    std::string operator()(const PrinterFrame::JobAccepted& a) const {
      return "JobAccepted { job_id: " + log::debug_quote(a.job_id) + " }";
    }
    std::string operator()(const PrinterFrame::JobDone& d) const {
      // The page count has 32 bits and is widened for optional_text; a missing count stays missing
      // and shows as None.
      return "JobDone { job_id: " + log::debug_quote(d.job_id) + ", pages: " +
             optional_text(d.pages ? std::optional<std::uint64_t>(*d.pages) : std::nullopt) +
             ", bytes: " + optional_text(d.bytes) + " }";
    }
    std::string operator()(const PrinterFrame::JobError& e) const {
      return "JobError { job_id: " + log::debug_quote(e.job_id) + ", message: " + log::debug_quote(e.message) + " }";
    }
  };
  // PrinterFrame derives from the variant, so the cast hands std::visit the variant itself.
  return std::visit(Render{}, static_cast<const PrinterFrame::variant&>(frame));
}

}  // namespace qm
