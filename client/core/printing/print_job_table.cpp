/*
 * Collects the base64 chunks of each print job until the last one arrives, then hands the whole
 * document over. A job has to be registered before its first chunk, and the chunks must come in
 * sequence from 0. Registering, appending and discarding share nothing but the table passed in,
 * which is changed here without a lock.
 */
#include "client/core/printing/print_job_table.hpp"

#include "client/core/base/base64.hpp"

namespace qm {

namespace {

// The decoder's descriptions that the workspace reads in job-error messages.
std::string base64_fault_text(std::string_view text, const base64::Error& e) {
  switch (e.fault) {
    case base64::Fault::Symbol:
      return "Invalid symbol " + std::to_string(e.byte) + ", offset " + std::to_string(e.offset) + ".";
    case base64::Fault::Length:
      return "Invalid input length: " + std::to_string(text.size());
    case base64::Fault::Padding:
      return "Invalid padding";
    case base64::Fault::LastSymbol:
      return "Invalid last symbol " + std::to_string(e.byte) + ", offset " + std::to_string(e.offset) + ".";
  }
  return "Invalid padding";
}

}  // namespace

void register_print_job(PrintJobTable& table, const std::string& job_id, const std::string& printer_id,
                        const std::string& mime_type, const std::string& title, const PrintOptions& options) {
  PrintJobEntry entry;
  entry.printer_id = printer_id;
  entry.title = title;
  entry.mime_type = mime_type;
  entry.options = options;
  // A fresh entry takes the place of an old one with the same id, so its sequence starts again at
  // 0.
  table.jobs.insert_or_assign(job_id, std::move(entry));
}

AppendResult append_print_chunk(PrintJobTable& table, const std::string& job_id, std::uint32_t seq,
                                std::string_view data_b64, bool last) {
  auto it = table.jobs.find(job_id);
  if (it == table.jobs.end()) return PrintError::decode("unknown job " + job_id);
  PrintJobEntry& entry = it->second;
  if (seq != entry.next_seq) {
    return PrintError::decode("out-of-order chunk: got seq=" + std::to_string(seq) + " expected " +
                              std::to_string(entry.next_seq));
  }
  // Checked whole before the cap and before anything is appended; then decoded straight
  // onto the document.
  auto decoded = base64::check(data_b64);
  if (!decoded) return PrintError::decode("base64: " + base64_fault_text(data_b64, decoded.error()));
  // Counts decoded bytes, not base64 text. With the default cap, 104857000 bytes held plus 600 new
  // ones is exactly 104857600 and passes; 601 is refused.
  const std::uint64_t total = entry.data.size() + *decoded;
  if (total > table.max_job_bytes) {
    // Unlike the refusals above, which leave the job in place, this one drops it with its bytes,
    // so a later chunk for the id gets "unknown job".
    table.jobs.erase(it);
    return PrintError::too_large("job " + job_id + " would reach " + std::to_string(total) + " bytes, over the " +
                                 std::to_string(table.max_job_bytes) + "-byte cap");
  }
  if (!base64::decode_append(data_b64, entry.data)) return PrintError::decode("base64: Invalid padding");  // checked above
  ++entry.next_seq;
  if (!last) return ChunkPending{};
  // Moved out before the erase, because entry refers into the map and dies with it.
  CompletedPrintJob done{std::move(entry.printer_id), std::move(entry.options), std::move(entry.mime_type),
                         std::move(entry.title), std::move(entry.data)};
  table.jobs.erase(it);
  return done;
}

void discard_print_job(PrintJobTable& table, const std::string& job_id) { table.jobs.erase(job_id); }

}  // namespace qm
