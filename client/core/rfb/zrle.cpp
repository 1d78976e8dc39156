/*
 * Turns one ZRLE rectangle into 4-byte pixels by inflating its payload and then painting tiles of
 * up to 64 x 64 pixels. Inflated bytes are appended to `inflated_`, where `head_` and `tail_`
 * bound what has not been drawn yet; `TileDecoder` walks that range and its final position becomes
 * the new `head_`. The zlib state lives as long as the decoder, so payloads of one stream must go
 * through the same decoder in the order they arrived. For each rectangle, inflating comes first
 * and drawing second, and both must be given the same width and height. Errors travel back as
 * optional values, with an empty one meaning success.
 */
#include "client/core/rfb/zrle.hpp"

#include <isa-l/igzip_lib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#define QM_ZRLE_X86 1
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>

namespace qm::rfb {

namespace {

// Also fixes the row length of the scratch tile, so the buffer in `Inflater` and the copy in
// `whole_tile` both depend on it.
constexpr unsigned kTile = 64;

std::string isal_error_name(int code) {
  switch (code) {
    case ISAL_INVALID_BLOCK: return "ISAL_INVALID_BLOCK";
    case ISAL_INVALID_SYMBOL: return "ISAL_INVALID_SYMBOL";
    case ISAL_INVALID_LOOKBACK: return "ISAL_INVALID_LOOKBACK";
    case ISAL_INVALID_WRAPPER: return "ISAL_INVALID_WRAPPER";
    case ISAL_UNSUPPORTED_METHOD: return "ISAL_UNSUPPORTED_METHOD";
    case ISAL_INCORRECT_CHECKSUM: return "ISAL_INCORRECT_CHECKSUM";
    case ISAL_NEED_DICT: return "ISAL_NEED_DICT";
    default: return "ISA-L error " + std::to_string(code);
  }
}

// Most bytes a legal tile of n pixels can inflate to: the subencoding byte plus the larger of two
// worst cases. Plain RLE with runs of one costs 3 colour bytes and 1 run byte per pixel; palette
// RLE costs 127 * 3 = 381 palette bytes and then 2 bytes per pixel. For n = 1 the second wins,
// giving 384; for n = 4096 the first wins, giving 16385.
std::uint64_t tile_cap(std::uint64_t n) { return 1 + std::max<std::uint64_t>(4 * n, 381 + 2 * n); }

// A decoded pixel in memory order: the CPIXEL's blue, green, red as they are, then 255.
inline std::uint32_t make_px(const std::uint8_t* p) {
  // The integer is built for the host's byte order so that copying it out byte for byte gives the
  // same memory on both kinds. Bytes 0x11, 0x22, 0x33 become 0xFF332211 on a little-endian host.
  if constexpr (std::endian::native == std::endian::little) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | 0xFF000000u;
  } else {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | 0xFFu;
  }
}

// memcpy because `d` is a byte pointer with no promised alignment.
inline void store_px(std::uint8_t* d, std::uint32_t px) { std::memcpy(d, &px, 4); }

// Writes exactly n pixels, so a run can end beside pixels that are already drawn. With SSE2, n =
// 13 takes one step of eight, one of four and one single store.
inline void fill_px(std::uint8_t* d, std::uint32_t px, std::size_t n) {
  std::size_t i = 0;
#if QM_ZRLE_X86
  const __m128i v = _mm_set1_epi32(static_cast<int>(px));
  for (; i + 8 <= n; i += 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * i), v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * i + 16), v);
  }
  for (; i + 4 <= n; i += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * i), v);
#endif
  for (; i < n; ++i) std::memcpy(d + 4 * i, &px, 4);
}

// n CPIXELs to decoded pixels; `readable` bytes may be read from src (at least 3n).
// Raw tiles of anti-aliased text and photos make this the decoder's busiest loop, so
// x86 gets byte-shuffle versions that may read a little past the row, never past
// `readable`.
void cpixels_scalar(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::size_t /*readable*/) {
  for (std::size_t i = 0; i < n; ++i) store_px(dst + 4 * i, make_px(src + 3 * i));
}

#if QM_ZRLE_X86
__attribute__((target("ssse3"))) void cpixels_ssse3(std::uint8_t* dst, const std::uint8_t* src, std::size_t n,
                                                    std::size_t readable) {
  // A shuffle index of -1 yields a zero byte, which leaves the fourth byte of each pixel free for
  // the alpha OR.
  const __m128i shuffle = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  std::size_t i = 0;
  // Each step reads 16 bytes and uses 12.
  for (; i + 4 <= n && 3 * i + 16 <= readable; i += 4) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i), _mm_or_si128(_mm_shuffle_epi8(in, shuffle), alpha));
  }
  // The last pixels go one at a time when a 16-byte load would not fit: with n = 4 and 12 readable
  // bytes the vector loop does not run at all.
  cpixels_scalar(dst + 4 * i, src + 3 * i, n - i, readable - 3 * i);
}

__attribute__((target("avx2"))) void cpixels_avx2(std::uint8_t* dst, const std::uint8_t* src, std::size_t n,
                                                  std::size_t readable) {
  // The 256-bit shuffle works inside each 128-bit half and cannot move bytes across, hence the
  // pattern twice.
  const __m256i shuffle = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                           0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  std::size_t i = 0;
  // Eight pixels a step from two 16-byte loads 12 bytes apart: 28 bytes read, 24 used.
  for (; i + 8 <= n && 3 * i + 28 <= readable; i += 8) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * i + 12));
    // Pixels 0 to 3 land in the low half and 4 to 7 in the high half, each starting at byte 0 of
    // its half as the shuffle expects.
    const __m256i in = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * i),
                        _mm256_or_si256(_mm256_shuffle_epi8(in, shuffle), alpha));
  }
  // A CPU with AVX2 also has SSSE3, so the remainder can go there without another test.
  cpixels_ssse3(dst + 4 * i, src + 3 * i, n - i, readable - 3 * i);
}
#endif

using CpixelsFn = void (*)(std::uint8_t*, const std::uint8_t*, std::size_t, std::size_t);

// Tests the widest version first, since an AVX2 machine would pass the SSSE3 test too.
CpixelsFn pick_cpixels() {
  if constexpr (std::endian::native != std::endian::little) return cpixels_scalar;
#if QM_ZRLE_X86
  __builtin_cpu_init();  // this runs during static initialisation
  if (__builtin_cpu_supports("avx2")) return cpixels_avx2;
  if (__builtin_cpu_supports("ssse3")) return cpixels_ssse3;
#endif
  return cpixels_scalar;
}

// Chosen once, so a row costs an indirect call and not a CPU feature test.
const CpixelsFn cpixels_to_pixels = pick_cpixels();

// Walks the inflated bytes of one rectangle and writes its tiles in place.
class TileDecoder {
 public:
  // With `scratch` (one tile of 64 x 64 pixels), tiles that can fail part-way are decoded
  // there first and copied out only when whole, so `out` never holds a half-decoded tile.
  TileDecoder(const std::uint8_t* src, const std::uint8_t* end, std::uint8_t* out, std::size_t stride,
              std::uint8_t* scratch)
      : p_(src), end_(end), out_(out), stride_(stride), scratch_(scratch) {}

  // After the last tile this is the first undrawn byte, from which `draw_tiles` computes `head_`.
  const std::uint8_t* position() const { return p_; }
  // Holds a value once `tile` has returned false; a mutable reference so that the caller can move
  // it out.
  std::optional<RfbSessionError>& error() { return err_; }

  // Reads the subencoding byte and dispatches on it. `tx` and `ty` are pixel offsets in the
  // rectangle, not tile numbers, and the tile must lie inside it because nothing here clips. On
  // false the cursor may already have moved past part of the tile.
  bool tile(unsigned tx, unsigned ty, unsigned tw, unsigned th) {
    std::uint8_t* origin = out_ + static_cast<std::size_t>(ty) * stride_ + std::size_t{tx} * 4;
    const std::uint8_t* b = nullptr;
    if (!take(1, b)) return false;
    const unsigned s = b[0];
    const unsigned n = tw * th;
    // Raw and solid tiles take all their bytes before the first pixel is written, so they cannot
    // stop half-way and need no scratch.
    if (s == 0) return raw(origin, tw, th);
    if (s == 1) {
      if (!take(3, b)) return false;
      const std::uint32_t px = make_px(b);
      for (unsigned r = 0; r < th; ++r) fill_px(origin + r * stride_, px, tw);
      return true;
    }
    if (s <= 16) return packed_palette(origin, tw, th, s);
    if (s < 128 || s == 129) {
      err_ = RfbSessionError::protocol("zrle: reserved subencoding " + std::to_string(s));
      return false;
    }
    if (s == 128) return whole_tile(origin, tw, th, [&](std::uint8_t* o) { return plain_rle(o, tw, n); });
    // The palette size is what lies above 128: 130 means 2 colours, 255 means 127.
    return whole_tile(origin, tw, th, [&](std::uint8_t* o) { return palette_rle(o, tw, n, s - 128); });
  }

 private:
  // Runs `decode` on the scratch tile and copies the result to `origin` if it succeeds; without
  // scratch it draws straight to `origin`, and a failure can leave part of a tile there.
  template <typename Decode>
  bool whole_tile(std::uint8_t* origin, unsigned tw, unsigned th, Decode decode) {
    if (scratch_ == nullptr) return decode(origin);
    const std::size_t stride = stride_;
    // The decoders step rows through the member `stride_`, so it is switched to the scratch tile's
    // 256 bytes for the call, however narrow the tile is.
    stride_ = std::size_t{kTile} * 4;
    const bool ok = decode(scratch_);
    // Restored before anything else, since the copy below steps through the real output rows.
    stride_ = stride;
    if (!ok) return false;
    for (unsigned r = 0; r < th; ++r) {
      std::memcpy(origin + r * stride_, scratch_ + std::size_t{r} * kTile * 4, std::size_t{tw} * 4);
    }
    return true;
  }

  // The single bounds check on the input. On success `out` points into the inflated buffer,
  // without a copy; on failure the cursor and `out` stay unchanged and the error gives both sizes.
  bool take(std::size_t n, const std::uint8_t*& out) {
    const std::size_t have = static_cast<std::size_t>(end_ - p_);
    if (have < n) {
      err_ = RfbSessionError::protocol("zrle: needed " + std::to_string(n) + " more bytes, have " +
                                       std::to_string(have));
      return false;
    }
    out = p_;
    p_ += n;
    return true;
  }

  // Checks colour by colour, so a short palette is reported as a missing 3-byte field. `palette`
  // must have room for n entries.
  bool read_palette(unsigned n, std::uint32_t* palette) {
    for (unsigned i = 0; i < n; ++i) {
      const std::uint8_t* b = nullptr;
      if (!take(3, b)) return false;
      palette[i] = make_px(b);
    }
    return true;
  }

  // A run is 1 plus the sum of its bytes and ends at the first byte that is not 255: 0 gives 1,
  // then 255, 0 gives 256, and 255, 255, 3 gives 514. The 64-bit sum leaves the caller to compare
  // long runs with the tile without wrapping.
  bool read_run(std::uint64_t& run) {
    std::uint64_t sum = 0;
    for (;;) {
      const std::uint8_t* b = nullptr;
      if (!take(1, b)) return false;
      sum += b[0];
      if (b[0] != 255) break;
    }
    run = sum + 1;
    return true;
  }

  // Paints `run` pixels starting at pixel k of a tile `tw` wide.
  void fill_run(std::uint8_t* origin, unsigned tw, unsigned& row, unsigned& col, std::uint64_t run,
                std::uint32_t px) {
    // Splits the run at row ends and leaves `row` and `col` where the next one starts. With `tw`
    // 4, `col` 3 and a run of 6, the segments are 1, 4 and 1, ending at `col` 1 two rows down.
    // Rows are not bounded here, so callers must first check that the run fits the tile.
    while (run > 0) {
      const unsigned seg = static_cast<unsigned>(std::min<std::uint64_t>(run, tw - col));
      fill_px(origin + row * stride_ + std::size_t{col} * 4, px, seg);
      run -= seg;
      col += seg;
      if (col == tw) {
        col = 0;
        ++row;
      }
    }
  }

  bool raw(std::uint8_t* origin, unsigned tw, unsigned th) {
    const std::uint8_t* b = nullptr;
    if (!take(std::size_t{tw} * th * 3, b)) return false;
    for (unsigned r = 0; r < th; ++r, b += 3 * tw) {
      // The readable count reaches to the end of all inflated bytes, not of the row, so that
      // vector loads may run into the bytes that follow.
      cpixels_to_pixels(origin + r * stride_, b, tw, static_cast<std::size_t>(end_ - b));
    }
    return true;
  }

  bool packed_palette(std::uint8_t* origin, unsigned tw, unsigned th, unsigned s) {
    // Whole, so that an index past a short palette reads a defined value until the check.
    std::uint32_t palette[16] = {};
    if (!read_palette(s, palette)) return false;
    // Index width follows the palette size: 1 bit for 2 colours, 2 bits for 3 or 4, and 4 bits
    // from 5 up to 16.
    const unsigned bits = s == 2 ? 1 : s <= 4 ? 2 : 4;
    // Each row starts on a byte: 10 pixels at 2 bits are 20 bits, so 3 bytes.
    const std::size_t row_bytes = (std::size_t{tw} * bits + 7) / 8;
    const std::uint8_t* b = nullptr;
    // All index bytes are claimed before drawing, so truncated input fails with no pixel written.
    if (!take(row_bytes * th, b)) return false;
    // Only a palette whose size is not a power of two can meet an index past its end;
    // the others decode without a check.
    if ((s & (s - 1)) == 0) {
      switch (bits) {
        case 1: unpack_rows<1, false>(origin, tw, th, b, row_bytes, palette, s); break;
        case 2: unpack_rows<2, false>(origin, tw, th, b, row_bytes, palette, s); break;
        default: unpack_rows<4, false>(origin, tw, th, b, row_bytes, palette, s); break;
      }
      return true;
    }
    return whole_tile(origin, tw, th, [&](std::uint8_t* o) {
      return bits == 2 ? unpack_rows<2, true>(o, tw, th, b, row_bytes, palette, s)
                       : unpack_rows<4, true>(o, tw, th, b, row_bytes, palette, s);
    });
  }

  // Indices packed from the most significant bit down, rows padded to whole bytes. The
  // bytes whose indices all lie in the row are unpacked with a fixed count, and an index
  // past the palette is noted without a branch: the tile is checked once it is drawn
  // (into scratch, so a bad one leaves the framebuffer as it was).
  template <unsigned Bits, bool Check>
  bool unpack_rows(std::uint8_t* origin, unsigned tw, unsigned th, const std::uint8_t* b, std::size_t row_bytes,
                   const std::uint32_t* palette, unsigned s) {
    constexpr unsigned kPerByte = 8 / Bits;
    constexpr unsigned kMask = (1u << Bits) - 1;
    // Ten pixels at 2 bits give 2 full bytes and 2 indices in a third.
    const unsigned full = tw / kPerByte, rest = tw % kPerByte;
    unsigned bad = 0;
    const std::uint8_t* row = b;
    for (unsigned r = 0; r < th; ++r, row += row_bytes) {
      std::uint8_t* d = origin + r * stride_;
      for (unsigned byte = 0; byte < full; ++byte, d += 4 * kPerByte) {
        const unsigned v = row[byte];
        for (unsigned k = 0; k < kPerByte; ++k) {
          // The first index sits in the top bits. At 2 bits, byte 0b00011000 yields 0, 1, 2, 0
          // with shifts of 6, 4, 2 and 0.
          const unsigned idx = (v >> (8 - Bits * (k + 1))) & kMask;
          if constexpr (Check) bad |= static_cast<unsigned>(idx >= s);
          store_px(d + 4 * k, palette[idx]);
        }
      }
      if (rest != 0) {
        const unsigned v = row[full];
        // Stops at the tile's edge, so padding bits are neither drawn nor checked.
        for (unsigned k = 0; k < rest; ++k) {
          const unsigned idx = (v >> (8 - Bits * (k + 1))) & kMask;
          if constexpr (Check) bad |= static_cast<unsigned>(idx >= s);
          store_px(d + 4 * k, palette[idx]);
        }
      }
    }
    if constexpr (Check) {
      if (bad != 0) return bad_index<Bits>(tw, th, b, row_bytes, s);
    }
    return true;
  }

  // The first index past the palette, named in the error.
  template <unsigned Bits>
  bool bad_index(unsigned tw, unsigned th, const std::uint8_t* b, std::size_t row_bytes, unsigned s) {
    constexpr unsigned kMask = (1u << Bits) - 1;
    for (unsigned r = 0; r < th; ++r, b += row_bytes) {
      for (unsigned c = 0; c < tw; ++c) {
        // Finds index c directly: at 4 bits, c = 3 is byte 1 with shift 0, its low half.
        const unsigned idx = (b[c * Bits / 8] >> (8 - Bits * (c % (8 / Bits) + 1))) & kMask;
        if (idx >= s) {
          err_ = RfbSessionError::protocol("zrle packed palette idx " + std::to_string(idx) + " \u2265 " +
                                           std::to_string(s));
          return false;
        }
      }
    }
    return true;
  }

  bool plain_rle(std::uint8_t* origin, unsigned tw, unsigned n) {
    unsigned filled = 0, row = 0, col = 0;
    // Ends only when exactly n pixels are painted; each pass adds at least one, as a run cannot be
    // zero.
    while (filled < n) {
      const std::uint8_t* b = nullptr;
      if (!take(3, b)) return false;
      const std::uint32_t px = make_px(b);
      std::uint64_t run = 0;
      if (!read_run(run)) return false;
      // Must come before `fill_run`, which would otherwise write below the tile. The sum is 64-bit
      // because `run` is, and passing the check bounds `run` by n, so the later narrowing loses
      // nothing.
      if (filled + run > n) {
        err_ = RfbSessionError::protocol("zrle plain-rle run " + std::to_string(run) + " overruns tile (" +
                                         std::to_string(filled) + "+" + std::to_string(run) + " > " +
                                         std::to_string(n) + ")");
        return false;
      }
      fill_run(origin, tw, row, col, run, px);
      filled += static_cast<unsigned>(run);
    }
    return true;
  }

  bool palette_rle(std::uint8_t* origin, unsigned tw, unsigned n, unsigned psize) {
    // Left uninitialised past `psize`; the index check below keeps those entries from being read.
    std::uint32_t palette[128];
    if (!read_palette(psize, palette)) return false;
    unsigned filled = 0, row = 0, col = 0;
    while (filled < n) {
      const std::uint8_t* b = nullptr;
      if (!take(1, b)) return false;
      // The low 7 bits select the colour and the top bit announces a run length: 0x03 is one pixel
      // of entry 3, while 0x81 followed by 2 is three pixels of entry 1.
      const unsigned idx = b[0] & 0x7Fu;
      if (idx >= psize) {
        err_ = RfbSessionError::protocol("zrle palette-rle idx " + std::to_string(idx) + " \u2265 " +
                                         std::to_string(psize));
        return false;
      }
      if ((b[0] & 0x80u) == 0) {
        store_px(origin + row * stride_ + std::size_t{col} * 4, palette[idx]);
        ++filled;
        if (++col == tw) {
          col = 0;
          ++row;
        }
        continue;
      }
      std::uint64_t run = 0;
      if (!read_run(run)) return false;
      if (filled + run > n) {
        err_ = RfbSessionError::protocol("zrle palette-rle run " + std::to_string(run) + " overruns tile");
        return false;
      }
      fill_run(origin, tw, row, col, run, palette[idx]);
      filled += static_cast<unsigned>(run);
    }
    return true;
  }

  // Cursor and end of borrowed input: the inflated buffer must not be resized while tiles are
  // being drawn.
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::uint8_t* out_;
  // Bytes from one row to the next, not pixels; `whole_tile` changes it for a while.
  std::size_t stride_;
  std::uint8_t* scratch_;
  std::optional<RfbSessionError> err_;
};

}  // namespace

// Adds up the caps of the full tiles, the narrow right column, the short bottom row and the
// corner. For 100 x 70 these are 4096, 36 * 64, 64 * 6 and 36 * 6 pixels, so 16385 + 9217 + 1537 +
// 865 = 28004 bytes. A zero width or height gives 0.
std::uint64_t zrle_max_inflated(std::uint16_t width, std::uint16_t height) {
  const std::uint64_t fw = width / kTile, rw = width % kTile;
  const std::uint64_t fh = height / kTile, rh = height % kTile;
  std::uint64_t total = fw * fh * tile_cap(kTile * kTile);
  if (rw != 0) total += fh * tile_cap(rw * kTile);
  if (rh != 0) total += fw * tile_cap(kTile * rh);
  if (rw != 0 && rh != 0) total += tile_cap(rw * rh);
  return total;
}

// Allocated separately, so moving a decoder hands over a pointer and the stream state stays at its
// address.
struct ZrleDecoder::Inflater {
  inflate_state state;
  bool finished = false;  // the zlib stream signalled its end
  // Scratch for one full tile, 16384 bytes, used only when `draw_tiles` is asked for whole tiles.
  alignas(64) std::uint8_t tile[kTile * kTile * 4];
};

ZrleDecoder::ZrleDecoder() : inflater_(std::make_unique<Inflater>()) {
  // The init call resets the whole state, including `crc_flag`, so the zlib mode has to be set
  // after it. That mode makes ISA-L parse the zlib header and verify the closing checksum.
  isal_inflate_init(&inflater_->state);
  inflater_->state.crc_flag = ISAL_ZLIB;
  inflated_.resize(kInitialInflateBytes);
}

// Defaulted here, where `Inflater` is a complete type and can be destroyed. A moved-from decoder
// has no inflater, so it may only be destroyed or assigned to.
ZrleDecoder::~ZrleDecoder() = default;
ZrleDecoder::ZrleDecoder(ZrleDecoder&&) noexcept = default;
ZrleDecoder& ZrleDecoder::operator=(ZrleDecoder&&) noexcept = default;

std::optional<RfbSessionError> ZrleDecoder::inflate_payload(std::span<const std::uint8_t> payload,
                                                            std::uint64_t limit, std::uint16_t width,
                                                            std::uint16_t height) {
  // Undrawn bytes from the last rectangle move to the front, so `tail_` can be compared with the
  // limit directly. The ranges may overlap, hence memmove.
  if (head_ != 0) {
    std::memmove(inflated_.data(), inflated_.data() + head_, tail_ - head_);
    tail_ -= head_;
    head_ = 0;
  }
  // Once the stream has ended, further payloads are ignored; a rectangle that needs more than the
  // leftover bytes then fails in `take`.
  if (inflater_->finished) return std::nullopt;
  inflate_state& st = inflater_->state;
  st.next_in = const_cast<std::uint8_t*>(payload.data());  // ISA-L never writes its input
  st.avail_in = static_cast<std::uint32_t>(payload.size());
  for (;;) {
    // ISA-L may hold decoded bytes back in its own buffer when ours was short, so a
    // payload is done only when its input is consumed and nothing is held back.
    const bool held_back = st.tmp_out_valid > st.tmp_out_processed;
    if (st.avail_in == 0 && !held_back) break;

    const std::size_t want = tail_ + kZrleInflateSlack;
    if (inflated_.size() < want && inflated_.size() < limit) {
      // Doubling keeps the number of reallocations low for large rectangles, while the limit stops
      // a small payload from claiming memory its tiles could not use.
      const std::uint64_t grown = std::max<std::uint64_t>(std::uint64_t{inflated_.size()} * 2, want);
      inflated_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(grown, limit)));
    }
    // The buffer may still be large from an earlier rectangle, so its size alone would not enforce
    // this one's limit.
    const std::size_t cap_end = static_cast<std::size_t>(std::min<std::uint64_t>(inflated_.size(), limit));
    // Leftover bytes can already exceed a small rectangle's limit; the test keeps the unsigned
    // subtraction from wrapping.
    const std::size_t room = cap_end > tail_ ? cap_end - tail_ : 0;
    // Input or held-back output remains but the limit is reached, so the payload is larger than
    // its tiles can be.
    if (room == 0) {
      return RfbSessionError::protocol("zrle: inflated data exceeds " + std::to_string(limit) + " bytes for a " +
                                       std::to_string(width) + "x" + std::to_string(height) + " rectangle");
    }
    st.next_out = inflated_.data() + tail_;
    // ISA-L counts output in 32 bits; a larger room is used up over several passes.
    st.avail_out = static_cast<std::uint32_t>(std::min<std::size_t>(room, std::numeric_limits<std::uint32_t>::max()));
    const std::uint32_t in_before = st.avail_in;
    const std::uint32_t out_before = st.avail_out;
    const int ret = isal_inflate(&st);
    const std::uint32_t produced = out_before - st.avail_out;
    const std::uint32_t consumed = in_before - st.avail_in;
    tail_ += produced;
    // Tested before the end of the stream, so a wrong checksum on the final block is an error and
    // not a normal finish.
    if (ret < 0 || ret == ISAL_NEED_DICT) return RfbSessionError::protocol("zrle inflate: " + isal_error_name(ret));
    if (st.block_state == ISAL_BLOCK_FINISH) {
      inflater_->finished = true;
      break;
    }
    // Without this, a call that neither reads nor writes would repeat for ever.
    if (consumed == 0 && produced == 0) return RfbSessionError::protocol("zrle inflate stalled with no progress");
  }
  return std::nullopt;
}

std::optional<RfbSessionError> ZrleDecoder::inflate(std::uint16_t width, std::uint16_t height,
                                                    std::span<const std::uint8_t> payload) {
  // Checked first, since `inflate_payload` narrows the size to 32 bits.
  if (payload.size() > kMaxZrlePayload) {
    return RfbSessionError::protocol("zrle payload length " + std::to_string(payload.size()) + " exceeds 64 MiB cap");
  }
  // For 1 x 1 the tiles account for 384 bytes of this; the rest is slack.
  const std::uint64_t limit = zrle_max_inflated(width, height) + kZrleInflateSlack;
  return inflate_payload(payload, limit, width, height);
}

std::optional<RfbSessionError> ZrleDecoder::draw_tiles(std::uint16_t width, std::uint16_t height, std::uint8_t* out,
                                                       std::size_t stride, bool whole_tiles_only) {
  TileDecoder tiles(inflated_.data() + head_, inflated_.data() + tail_, out, stride,
                    whole_tiles_only ? inflater_->tile : nullptr);
  // Tiles carry no position of their own, so this order, left to right and then down, is what
  // places them. An empty rectangle reads nothing.
  for (unsigned ty = 0; ty < height; ty += kTile) {
    const unsigned th = std::min<unsigned>(kTile, height - ty);
    for (unsigned tx = 0; tx < width; tx += kTile) {
      const unsigned tw = std::min<unsigned>(kTile, width - tx);
      // `head_` has not moved yet, so after an error the bytes of this rectangle still count as
      // undrawn.
      if (!tiles.tile(tx, ty, tw, th)) return std::move(tiles.error());
    }
  }
  // Saved now because `tail_` may be reset below.
  const std::size_t used = tail_;
  head_ = static_cast<std::size_t>(tiles.position() - inflated_.data());
  if (inflated_.capacity() > kKeptInflateBytes) {
    // Counts rectangles in a row that did not need the large buffer; one that does starts the
    // count again, so alternating sizes do not cause repeated reallocation.
    small_rects_ = used > kKeptInflateBytes ? 0 : small_rects_ + 1;
  }
  // With everything drawn, the next payload can start at the front without a move. Memory is
  // released only here, when no undrawn bytes could be lost.
  if (head_ == tail_) {
    head_ = tail_ = 0;
    if (small_rects_ >= kSmallRectsBeforeRelease) {
      small_rects_ = 0;
      inflated_.release_above(kInitialInflateBytes);
      inflated_.resize(kInitialInflateBytes);
    }
  }
  return std::nullopt;
}

std::optional<RfbSessionError> ZrleDecoder::decode(std::uint16_t x, std::uint16_t y, std::uint16_t width,
                                                   std::uint16_t height, std::span<const std::uint8_t> payload,
                                                   DecodedRect& out) {
  // Runs even for an empty rectangle, because later payloads can refer back to bytes of this one.
  if (auto err = inflate(width, height, payload)) return err;
  out.x = x;
  out.y = y;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  // Draws straight into `out` without scratch, so after an error its pixels may be partly painted.
  return draw_tiles(width, height, out.pixels.data(), static_cast<std::size_t>(width) * 4, false);
}

Result<DecodedRect, RfbSessionError> decode_zrle_rect(ZrleDecoder& decoder, std::uint16_t x, std::uint16_t y,
                                                      std::uint16_t width, std::uint16_t height,
                                                      std::span<const std::uint8_t> payload) {
  DecodedRect rect;
  // On failure the partly filled rectangle is dropped and only the error is returned.
  if (auto err = decoder.decode(x, y, width, height, payload, rect)) return Err<RfbSessionError>{std::move(*err)};
  return rect;
}

}  // namespace qm::rfb
