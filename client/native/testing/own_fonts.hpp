#pragma once
// A fontconfig configuration of a test's own: the machine's fonts a test draws with are
// the ones it names, whatever else the machine has. Each font file is linked into a folder
// of the configuration's own, which is all fontconfig reads (its cache beside it).

#include <filesystem>
#include <string>
#include <vector>

#include "client/native/testing/temp_dir.hpp"

namespace qm::native::test {

struct OwnFonts {
  std::string config_file;  // for FONTCONFIG_FILE
  std::string missing;      // a font named that the machine lacks (install-deps installs it)
};

inline OwnFonts write_own_fonts(const TempDir& dir, const std::vector<std::string>& font_files) {
  namespace fs = std::filesystem;
  OwnFonts out;
  const fs::path fonts = dir.sub("own-fonts");
  std::error_code ec;
  fs::create_directories(fonts, ec);
  for (const std::string& f : font_files) {
    if (!fs::exists(f)) {
      out.missing = f;
      return out;
    }
    fs::create_symlink(f, fonts / fs::path(f).filename(), ec);
  }
  // Bitmap fonts (Noto Color Emoji's strikes) scaled to the size asked for, as fontconfig's
  // own configuration does on every desktop (10-scale-bitmap-fonts.conf): without it
  // pango-view draws them at the strike's size.
  const std::string scale_bitmaps =
      "  <match target=\"font\">\n"
      "    <test name=\"outline\" compare=\"eq\"><bool>false</bool></test>\n"
      "    <edit name=\"pixelsizefixupfactor\" mode=\"assign\">\n"
      "      <divide><name target=\"pattern\">pixelsize</name><name target=\"font\">pixelsize</name></divide>\n"
      "    </edit>\n"
      "  </match>\n"
      "  <match target=\"font\">\n"
      "    <test name=\"outline\" compare=\"eq\"><bool>false</bool></test>\n"
      "    <test name=\"pixelsizefixupfactor\" compare=\"not_eq\"><double>1.0</double></test>\n"
      "    <edit name=\"matrix\" mode=\"assign\"><times><name>matrix</name><matrix>\n"
      "      <name>pixelsizefixupfactor</name><double>0</double>\n"
      "      <double>0</double><name>pixelsizefixupfactor</name>\n"
      "    </matrix></times></edit>\n"
      "    <edit name=\"size\" mode=\"assign\"><divide><name>size</name><name>pixelsizefixupfactor</name></divide></edit>\n"
      "  </match>\n";
  // The emoji fonts preferred for the family "emoji", as fontconfig's own configuration
  // names them (60-generic.conf): Pango draws emoji from it, and so does the client.
  const std::string emoji_family =
      "  <alias binding=\"same\">\n"
      "    <family>emoji</family>\n"
      "    <prefer>\n"
      "      <family>Noto Color Emoji</family><family>Twitter Color Emoji</family><family>Noto Emoji</family>\n"
      "    </prefer>\n"
      "  </alias>\n";
  out.config_file = dir.write("own-fonts.conf", "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
                                                "<fontconfig>\n  <dir>" + fonts.string() + "</dir>\n  <cachedir>" +
                                                    dir.sub("own-fonts-cache") + "</cachedir>\n" + scale_bitmaps +
                                                    emoji_family +
                                                    "</fontconfig>\n");
  return out;
}

// DejaVu Sans (fonts-dejavu-core), the face the client's own fonts are.
inline const std::string kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Symbola (fonts-symbola): outlines of emoji and other symbols past U+FFFF.
inline const std::string kSymbola = "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf";

// Noto Color Emoji (fonts-noto-color-emoji): emoji as colour bitmaps, as most desktops draw them.
inline const std::string kNotoColorEmoji = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";

}  // namespace qm::native::test
