/*
 * Builds print jobs as JSON messages for channel 2 and reads the client's messages on that channel
 * back as objects. send_print_job() sends the job request first and then the base64 chunks in
 * order, all made from one SimPrintJob. SimPrintDemo runs a thread that watches the listener's
 * recorded frames and sends one generated PDF job for each connection it has not served yet.
 */
#include "server/workspace-sim/sim_printing.hpp"

#include <chrono>
#include <cstdio>
#include <set>

namespace qm::sim {

namespace bjson = boost::json;

// The line goes into a PDF literal string unescaped, so it must not hold backslashes or unbalanced
// parentheses.
std::string sim_test_pdf(const std::string& line) {
  const std::string content = "BT /F1 24 Tf 72 720 Td (" + line + ") Tj ET";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so the offset points at its "N 0 obj" line, as the xref
    // table requires.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // The count includes the free entry for object 0: five objects give "0 6".
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    char entry[32];
    // A classic xref entry is exactly 20 bytes, which is why a space stands before the newline: 10
    // digits, space, 5 digits, space, "n", space, newline.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// Three bytes become four characters; a rest of one or two bytes is padded with "=". "Man" gives
// "TWFu", "Ma" gives "TWE=" and "M" gives "TQ==".
std::string sim_base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Goes through unsigned char, since a negative char would sign-extend and overwrite the
  // neighbouring bytes in v.
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (bytes.size() - i == 1) {
    const std::uint32_t v = at(i) << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

std::string sim_job_request_json(const SimPrintJob& job) {
  bjson::object options{{"duplex", job.duplex}, {"color", false}, {"copies", job.copies}};
  // An empty media size leaves the key out instead of sending an empty string.
  if (!job.media_size.empty()) options["media_size"] = job.media_size;
  bjson::object o{{"op", "job-request"},
                  {"job_id", job.job_id},
                  {"printer_id", job.printer_id},
                  {"mime_type", job.mime_type},
                  {"total_bytes", job.document.size()},
                  {"title", job.title},
                  {"options", std::move(options)}};
  return bjson::serialize(o);
}

// 10000 bytes at 4096 per chunk give seq 0 and 1 with 4096 bytes each and seq 2 with 1808, marked
// last. The loop tests at its end, so an empty document still yields one empty chunk marked last.
std::vector<std::string> sim_job_chunk_jsons(const SimPrintJob& job) {
  std::vector<std::string> out;
  // A step of 0 would never advance, so it counts as 1.
  const std::size_t step = job.chunk_bytes == 0 ? 1 : job.chunk_bytes;
  std::size_t seq = 0;
  std::size_t at = 0;
  do {
    const std::string_view part = std::string_view(job.document).substr(at, step);
    // Advanced before the object is built, because "last" compares the position after this part.
    at += part.size();
    bjson::object o{{"op", "job-chunk"}, {"job_id", job.job_id}, {"seq", seq++}, {"data_b64", sim_base64(part)},
                    {"last", at >= job.document.size()}};
    out.push_back(bjson::serialize(o));
  } while (at < job.document.size());
  return out;
}

// Stops at the first frame that cannot be sent, so false can also mean that part of the job went
// out.
bool send_print_job(MuxServer& mux, const SimPrintJob& job) {
  if (!mux.send_frame(2, sim_job_request_json(job))) return false;
  for (const auto& chunk : sim_job_chunk_jsons(job)) {
    if (!mux.send_frame(2, chunk)) return false;
  }
  return true;
}

std::vector<bjson::object> printer_frames_received(const MuxServer& mux) {
  std::vector<bjson::object> out;
  for (const auto& payload : mux.received_on(2)) {
    boost::system::error_code ec;
    auto v = bjson::parse(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()), ec);
    if (!ec && v.is_object()) out.push_back(v.as_object());
  }
  return out;
}

std::vector<bjson::object> printer_frames_received(const MuxServer& mux, std::string_view op) {
  std::vector<bjson::object> out;
  for (auto& o : printer_frames_received(mux)) {
    const auto* v = o.if_contains("op");
    if (v != nullptr && v->is_string() && v->as_string() == op) out.push_back(std::move(o));
  }
  return out;
}

void SimPrintDemo::start(WorkspaceSim&) {
  if (thread_.joinable()) return;
  // Cleared before the thread starts, so the demo can be started again after stop().
  stopping_ = false;
  thread_ = std::thread([this] {
    std::set<std::uint64_t> served;
    std::uint64_t jobs = 0;
    while (!stopping_) {
      // A session is running once its client pings (its printing started before that).
      std::optional<std::uint64_t> fresh;
      (void)mux_.wait_until([&] {
        // stop() only sets the flag and does not wake this wait, so the 500 ms timeout bounds how
        // long the join can take.
        if (stopping_) return true;
        for (const auto& f : mux_.received()) {
          if (f.channel == 0 && !served.contains(f.connection)) {
            fresh = f.connection;
            return true;
          }
        }
        return false;
      }, std::chrono::milliseconds(500));
      if (!fresh || stopping_) continue;
      // Marked before sending, so a job that fails to go out is not tried again for this
      // connection.
      served.insert(*fresh);
      SimPrintJob job;
      job.job_id = "demo-job-" + std::to_string(++jobs);
      job.document = sim_test_pdf();
      (void)send_print_job(mux_, job);
    }
  });
}

void SimPrintDemo::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace qm::sim
