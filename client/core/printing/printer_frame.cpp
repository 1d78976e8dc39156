#include "client/core/printing/printer_frame.hpp"

#include <array>
#include <string_view>

#include "client/core/base/json_error.hpp"
#include "client/core/base/json_parse.hpp"
#include "client/core/base/json_writer.hpp"

namespace qm {

namespace {

constexpr std::array<std::string_view, 6> kOps = {"announce", "job-request", "job-chunk",
                                                  "job-accepted", "job-done", "job-error"};

Result<PrinterOp, std::string> op_of(const json::Value& obj) {
  if (!obj.is_object()) return Err(json::invalid_type(obj, "internally tagged enum PrinterFrame"));
  const json::Value* op = obj.find("op");
  if (op == nullptr) return Err(json::missing_field("op"));
  if (!op->is_string()) return Err(json::invalid_type(*op, "variant identifier"));
  for (std::size_t i = 0; i < kOps.size(); ++i) {
    if (op->as_string() == kOps[i]) return static_cast<PrinterOp>(i);
  }
  return Err("unknown op `" + std::string(op->as_string()) + "`");
}

}  // namespace

std::string PrinterFrameError::text() const {
  return (kind == Kind::Parse ? "printer parse: " : "printer rejected: ") + detail;
}

Result<PrinterFrame, PrinterFrameError> parse_printer_frame(std::span<const std::uint8_t> payload) {
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  auto doc = json::parse(text);
  if (!doc.ok()) return Err(PrinterFrameError{PrinterFrameError::Kind::Parse, doc.error().text()});
  auto op = op_of(doc->root());
  if (!op.ok()) return Err(PrinterFrameError{PrinterFrameError::Kind::Parse, op.error()});
  // The document borrows `text`; the frame outlives the payload, so it keeps a copy.
  return PrinterFrame{op.value(), json::Document::clone(doc->root())};
}

Result<std::vector<std::uint8_t>, PrinterFrameError> encode_printer_frame(const PrinterFrame& frame) {
  auto op = op_of(frame.body.root());
  if (!op.ok()) return Err(PrinterFrameError{PrinterFrameError::Kind::Rejected, op.error()});
  if (op.value() != frame.op) return Err(PrinterFrameError{PrinterFrameError::Kind::Rejected, "op does not match the frame's kind"});
  std::string out;
  json::Writer(out).value(frame.body.root());
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

}  // namespace qm
