#include "client/core/printing/print_job_table.hpp"

#include "client/core/printing/base64.hpp"

namespace qm {

void register_print_job(PrintJobTable& table, const std::string& job_id, const std::string& printer_id,
                        const std::string& mime_type, const std::string& title, const PrintOptions& options) {
  PrintJobEntry entry;
  entry.printer_id = printer_id;
  entry.title = title;
  entry.mime_type = mime_type;
  entry.options = options;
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
  auto decoded = base64::decode(data_b64);
  if (!decoded) return PrintError::decode("base64: " + decoded.error());
  const std::uint64_t total = entry.data.size() + decoded->size();
  if (total > table.max_job_bytes) {
    table.jobs.erase(it);
    return PrintError::too_large("job " + job_id + " would reach " + std::to_string(total) + " bytes, over the " +
                                 std::to_string(table.max_job_bytes) + "-byte cap");
  }
  entry.data.insert(entry.data.end(), decoded->begin(), decoded->end());
  ++entry.next_seq;
  if (!last) return ChunkPending{};
  CompletedPrintJob done{std::move(entry.printer_id), std::move(entry.options), std::move(entry.mime_type),
                         std::move(entry.title), std::move(entry.data)};
  table.jobs.erase(it);
  return done;
}

void discard_print_job(PrintJobTable& table, const std::string& job_id) { table.jobs.erase(job_id); }

}  // namespace qm
