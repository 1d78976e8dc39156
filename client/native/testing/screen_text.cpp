/*
 * Finds words and lines in a screenshot region by running ImageMagick's convert and then
 * tesseract, and maps their boxes back to screen pixels. read_screen_text() does one pass: crop,
 * enlarge and threshold to a PGM, pack that into a PBM, then parse tesseract's TSV into an
 * OcrPage, whose lookups compare squeezed text. wait_for_text() repeats that pass on fresh
 * screenshots until a predicate accepts the page. The work files have fixed names in the scratch
 * folder, so two reads must not share one at the same time.
 */
#include "client/native/testing/screen_text.hpp"

#include <cstdlib>

#include <algorithm>
#include <map>
#include <sstream>
#include <tuple>

namespace qm::native::test {

std::string squeeze(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c != ' ') out += c;
  }
  return out;
}

std::string OcrPage::all() const {
  if (!failure.empty()) return "(nothing read: " + failure + ")\n";
  std::string s;
  for (const auto& l : lines) s += l.text + "\n";
  return s;
}

// The pointer goes into `lines`, so it is good only until the page is changed or assigned again.
// An empty needle matches the first line there is.
const OcrBox* OcrPage::line_with(const std::string& needle) const {
  for (const auto& l : lines) {
    if (squeeze(l.text).find(squeeze(needle)) != std::string::npos) return &l;
  }
  return nullptr;
}

std::optional<std::string> OcrPage::after(const std::string& key) const {
  const OcrBox* l = line_with(key);
  if (!l) return std::nullopt;
  const std::string row = squeeze(l->text);
  // The find cannot fail, as line_with() matched the same squeezed strings. "Name: Bob Lee" with
  // the key "Name" gives ":BobLee"; a key that ends the line gives an empty string.
  return row.substr(row.find(squeeze(key)) + squeeze(key).size());
}

std::optional<std::string> OcrPage::row_value(const std::string& key) const {
  const OcrBox* k = line_with(key);
  if (!k) return std::nullopt;
  // When the key starts its line, words further left are left out; when it stands inside the line,
  // its own x is unknown, so the row is taken from x 0.
  const int kx = squeeze(k->text).find(squeeze(key)) == 0 ? k->x : 0;
  std::string value;
  for (const auto& x : words) {
    // Same row means centres at most half the line's height apart: a line at y 100, 20 high, takes
    // words centred from 100 to 120.
    if (x.x >= kx && std::abs(x.centre_y() - k->centre_y()) <= k->height / 2) value += x.text + " ";
  }
  const std::string row = squeeze(value);
  // The row is put together from single words, in the order of `words`, so the key has to be found
  // anew and may be missing.
  const std::size_t at = row.find(squeeze(key));
  if (at == std::string::npos) return std::nullopt;
  return row.substr(at + squeeze(key).size());
}

namespace {

// Packs a thresholded 8-bit PGM (0 or 255) into a binary PBM, dark pixels set.
bool gray_to_bitmap(const std::string& pgm_path, const std::string& pbm_path) {
  const auto gray = read_pgm(pgm_path);
  if (!gray) return false;
  const std::size_t w = gray->width, h = gray->height;
  // PBM rows are padded to whole bytes: 10 pixels take 2.
  const std::size_t row_bytes = (w + 7) / 8;
  std::string pbm = "P4\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
  const std::size_t header = pbm.size();
  pbm.resize(header + row_bytes * h, '\0');
  for (std::size_t y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const unsigned char*>(gray->bytes.data()) + y * w;
    char* out = pbm.data() + header + y * row_bytes;
    for (std::size_t x = 0; x < w; ++x) {
      // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1. The buffer starts as
      // zeros, which is white, so light pixels need no write.
      if (row[x] < 128) out[x / 8] = static_cast<char>(out[x / 8] | (0x80 >> (x % 8)));
    }
  }
  write_text(pbm_path, pbm);
  return true;
}

}  // namespace

std::optional<GrayImage> read_pgm(const std::string& path) {
  const std::string pgm = read_text(path);
  std::istringstream head(pgm);
  std::string magic;
  std::size_t w = 0, h = 0, max = 0;
  if (!(head >> magic >> w >> h >> max) || magic != "P5" || max != 255 || w == 0 || h == 0) return std::nullopt;
  const auto start = static_cast<std::size_t>(head.tellg()) + 1;  // one whitespace byte ends the header
  // An exact size rejects both a cut-off file and trailing bytes: "P5\n10 2\n255\n" is 12 bytes,
  // so a 10x2 image must be 32 bytes long.
  if (pgm.size() != start + w * h) return std::nullopt;
  return GrayImage{w, h, pgm.substr(start)};
}

OcrPage read_screen_text(const std::string& png, const TempDir& scratch, const OcrRegion& r) {
  constexpr int kScale = 4;
  const std::string big = scratch.sub("ocr.pgm");
  const std::string crop =
      std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) + "+" + std::to_string(r.y);
  // +repage drops the crop's offset, so positions in the result count from the region's corner.
  // The inversion comes before the threshold, which therefore applies to the inverted greys.
  std::vector<std::string> convert{"convert", png, "-crop", crop, "+repage", "-colorspace", "Gray"};
  if (r.light_on_dark) convert.push_back("-negate");
  for (const std::string& a : {std::string("-resize"), std::to_string(kScale * 100) + "%", std::string("-threshold"),
                               std::to_string(r.threshold_percent) + "%", std::string("-depth"), std::string("8"),
                               "pgm:" + big}) {
    convert.push_back(a);
  }
  OcrPage page;
  if (!run_capture(convert)) {
    page.failure = "convert failed";
    return page;
  }
  const std::string bitmap = scratch.sub("ocr.pbm");
  if (!gray_to_bitmap(big, bitmap)) {
    page.failure = "the enlarged image is no 8-bit PGM";
    return page;
  }
  auto tsv = run_capture({"tesseract", bitmap, "stdout", "--psm", "11", "tsv"}, {{"OMP_THREAD_LIMIT", "1"}});
  if (!tsv) {
    page.failure = "tesseract failed";
    return page;
  }
  // level page block par line word left top width height conf text
  std::map<std::tuple<int, int, int>, OcrBox> lines;
  std::istringstream in(*tsv);
  std::string row;
  // The first row holds the column names.
  std::getline(in, row);
  while (std::getline(in, row)) {
    std::vector<std::string> f;
    std::istringstream cells(row);
    for (std::string c; std::getline(cells, c, '\t');) f.push_back(c);
    // Level 5 rows are words; the other levels describe the boxes around them. An empty last cell
    // is not split off, so a row without text has 11 cells and is skipped here.
    if (f.size() < 12 || f[0] != "5") continue;
    std::string word = f[11];
    while (!word.empty() && (word.back() == '\r' || word.back() == ' ')) word.pop_back();
    if (word.empty()) continue;
    // Back from enlarged to screen pixels: left 410 in a region at x 100 gives 410 / 4 + 100 =
    // 202.
    const int l = std::stoi(f[6]) / kScale + r.x, t = std::stoi(f[7]) / kScale + r.y;
    const int w = std::stoi(f[8]) / kScale, h = std::stoi(f[9]) / kScale;
    page.words.push_back({word, l, t, w, h});
    OcrBox& line = lines[{std::stoi(f[2]), std::stoi(f[3]), std::stoi(f[4])}];
    if (line.text.empty()) {
      line = {word, l, t, w, h};
    } else {
      // The far edges are worked out before x and y move. A line at x 10, 20 wide, joined by a
      // word at 35, 15 wide, ends at 50 and becomes 40 wide.
      const int right = std::max(line.x + line.width, l + w), bottom = std::max(line.y + line.height, t + h);
      line.x = std::min(line.x, l);
      line.y = std::min(line.y, t);
      line.width = right - line.x;
      line.height = bottom - line.y;
      line.text += " " + word;
    }
  }
  for (auto& [key, line] : lines) page.lines.push_back(std::move(line));
  // Top to bottom, then left to right, so the first match of line_with() is the topmost one.
  std::sort(page.lines.begin(), page.lines.end(),
            [](const OcrBox& a, const OcrBox& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
  std::sort(page.words.begin(), page.words.end(),
            [](const OcrBox& a, const OcrBox& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
  return page;
}

bool wait_for_text(const XvfbDisplay& display, const TempDir& scratch, OcrRegion region,
                   const std::function<bool(const OcrPage&)>& done, OcrPage& page, const std::string& name,
                   std::chrono::milliseconds limit) {
  const int thresholds[] = {region.threshold_percent, 80, 60};
  const std::string shot = scratch.sub("wait-for-text.png");
  int attempt = 0;
  const bool seen = eventually(
      [&] {
        if (!Screenshot::take(display, shot)) return false;
        // The counter moves on only after a successful screenshot, so a failed one does not use up
        // a threshold.
        region.threshold_percent = thresholds[attempt++ % 3];
        page = read_screen_text(shot, scratch, region);
        return done(page);
      },
      limit);
  // Done after a timeout too, so the screen that never matched can be looked at.
  run_capture({"cp", shot, shot_path(name)});
  return seen;
}

std::function<bool(const OcrPage&)> shows_text(const std::string& needle) {
  // The needle is captured by copy, so the predicate may outlive the argument.
  return [needle](const OcrPage& p) { return p.line_with(needle) != nullptr; };
}

}  // namespace qm::native::test
