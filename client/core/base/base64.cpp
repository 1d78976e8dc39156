#include "client/core/base/base64.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__) && defined(__clang__)
#define QM_BASE64_AVX2 1
#include <immintrin.h>
#endif

namespace qm::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint32_t kBad = 0xFFFFFFFF;

// One table per position in a group of four, each holding the symbol's value already
// shifted into place; a bad symbol sets every bit, so one OR of the four both assembles
// the 24 bits and tells whether all four were valid (the result then exceeds 24 bits).
struct DecodeTables {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
};

constexpr DecodeTables make_decode_tables() {
  DecodeTables tables;
  for (auto& t : tables.t) t.fill(kBad);
  for (std::uint32_t v = 0; v < 64; ++v) {
    auto c = static_cast<std::uint8_t>(kAlphabet[v]);
    tables.t[0][c] = v << 18;
    tables.t[1][c] = v << 12;
    tables.t[2][c] = v << 6;
    tables.t[3][c] = v;
  }
  return tables;
}

constexpr DecodeTables kDecode = make_decode_tables();

// Two symbols per entry: the 12 high or low bits of a group of three bytes.
constexpr std::array<std::array<char, 2>, 4096> kEncodePairs = [] {
  std::array<std::array<char, 2>, 4096> t{};
  for (std::size_t i = 0; i < 4096; ++i) t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return t;
}();

bool is_symbol(std::uint8_t c) { return kDecode.t[3][c] != kBad; }

// Scalar groups [from, to): writes 3 bytes per group when Write. Checked once per block
// of groups so the inner loop has no branch.
template <bool Write>
bool groups_scalar(const std::uint8_t* in, std::size_t from, std::size_t to, std::uint8_t* out) {
  const auto& t = kDecode.t;
  constexpr std::size_t kBlock = 64;
  for (std::size_t q = from; q < to; q += kBlock) {
    std::size_t end = q + kBlock < to ? q + kBlock : to;
    std::uint32_t acc = 0;
    for (std::size_t k = q; k < end; ++k) {
      const std::uint8_t* s = in + 4 * k;
      std::uint32_t v = t[0][s[0]] | t[1][s[1]] | t[2][s[2]] | t[3][s[3]];
      acc |= v;
      if constexpr (Write) {
        std::uint8_t* d = out + 3 * k;
        d[0] = static_cast<std::uint8_t>(v >> 16);
        d[1] = static_cast<std::uint8_t>(v >> 8);
        d[2] = static_cast<std::uint8_t>(v);
      }
    }
    if (acc > 0xFFFFFF) return false;
  }
  return true;
}

#if QM_BASE64_AVX2
// 32 symbols at a time into 24 bytes, two blocks per round. A symbol is classified by
// its two nibbles through two small tables whose bits meet only for bytes outside the
// alphabet (bytes of 0x80 or more included), so one test checks a whole block; a third
// table, indexed by the high nibble ("/" moved to its own slot), gives the offset that
// turns each symbol into its value. Gives the number of groups done, which stops short
// at the first block that holds a bad symbol.
struct Avx2Tables {
  __m256i lo_bits, hi_bits, roll, nibble, slash, pack_pairs, pack_quads, order, squeeze;
};

[[gnu::target("avx2")]] inline Avx2Tables avx2_tables() {
  Avx2Tables t;
  t.lo_bits = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B,
                               0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B,
                               0x1B, 0x1A);
  t.hi_bits = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                               0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                               0x10, 0x10);
  t.roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                            0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  t.nibble = _mm256_set1_epi8(0x0F);
  t.slash = _mm256_set1_epi8('/');
  t.pack_pairs = _mm256_set1_epi32(0x01400140);
  t.pack_quads = _mm256_set1_epi32(0x00011000);
  t.order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                             2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  t.squeeze = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  return t;
}

// Non-zero when the block holds a byte outside the alphabet.
[[gnu::target("avx2")]] inline bool avx2_bad(const Avx2Tables& t, __m256i c, __m256i& hi) {
  hi = _mm256_and_si256(_mm256_srli_epi32(c, 4), t.nibble);
  __m256i lo = _mm256_and_si256(c, t.nibble);
  return !_mm256_testz_si256(_mm256_shuffle_epi8(t.lo_bits, lo), _mm256_shuffle_epi8(t.hi_bits, hi));
}

[[gnu::target("avx2")]] inline void avx2_write(const Avx2Tables& t, __m256i c, __m256i hi, std::uint8_t* d) {
  __m256i roll = _mm256_shuffle_epi8(t.roll, _mm256_add_epi8(_mm256_cmpeq_epi8(c, t.slash), hi));
  __m256i v = _mm256_add_epi8(c, roll);
  v = _mm256_maddubs_epi16(v, t.pack_pairs);  // 12 bits per 16-bit lane
  v = _mm256_madd_epi16(v, t.pack_quads);     // 24 bits per 32-bit lane
  v = _mm256_shuffle_epi8(v, t.order);
  v = _mm256_permutevar8x32_epi32(v, t.squeeze);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(v));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 16), _mm256_extracti128_si256(v, 1));
}

template <bool Write>
[[gnu::target("avx2")]] std::size_t groups_avx2(const std::uint8_t* in, std::size_t groups, std::uint8_t* out) {
  const Avx2Tables t = avx2_tables();
  std::size_t done = 0;
  for (; done + 16 <= groups; done += 16) {
    __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * done));
    __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * done + 32));
    __m256i h0, h1;
    bool bad0 = avx2_bad(t, c0, h0);
    bool bad1 = avx2_bad(t, c1, h1);
    if (bad0 | bad1) break;
    if constexpr (Write) {
      avx2_write(t, c0, h0, out + 3 * done);
      avx2_write(t, c1, h1, out + 3 * done + 24);
    }
  }
  for (; done + 8 <= groups; done += 8) {
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * done));
    __m256i h;
    if (avx2_bad(t, c, h)) break;
    if constexpr (Write) avx2_write(t, c, h, out + 3 * done);
  }
  return done;
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// 64 symbols at a time into 48 bytes where the processor has AVX-512 VBMI: one two-table
// byte permute maps every byte below 0x80 to its value or to a byte with the top bit set,
// so the top bits of the result and of the input together tell whether the block is good.
constexpr std::array<std::uint8_t, 128> kVbmiValues = [] {
  std::array<std::uint8_t, 128> t{};
  t.fill(0x80);
  for (std::uint8_t v = 0; v < 64; ++v) t[static_cast<std::uint8_t>(kAlphabet[v])] = v;
  return t;
}();

constexpr std::array<std::uint8_t, 64> kVbmiPack = [] {
  std::array<std::uint8_t, 64> t{};
  for (std::size_t j = 0; j < 48; ++j) t[j] = static_cast<std::uint8_t>(4 * (j / 3) + (2 - j % 3));
  return t;
}();

template <bool Write>
[[gnu::target("avx512f,avx512bw,avx512vbmi")]] std::size_t groups_vbmi(const std::uint8_t* in, std::size_t groups,
                                                                       std::uint8_t* out) {
  const __m512i lo = _mm512_loadu_si512(kVbmiValues.data());
  const __m512i hi = _mm512_loadu_si512(kVbmiValues.data() + 64);
  const __m512i pack = _mm512_loadu_si512(kVbmiPack.data());
  const __m512i pack_pairs = _mm512_set1_epi32(0x01400140);
  const __m512i pack_quads = _mm512_set1_epi32(0x00011000);
  constexpr __mmask64 k48 = 0x0000FFFFFFFFFFFFull;
  std::size_t done = 0;
  for (; done + 16 <= groups; done += 16) {
    __m512i c = _mm512_loadu_si512(in + 4 * done);
    __m512i v = _mm512_permutex2var_epi8(lo, c, hi);
    if (_mm512_movepi8_mask(_mm512_or_si512(v, c)) != 0) break;
    if constexpr (Write) {
      v = _mm512_maddubs_epi16(v, pack_pairs);
      v = _mm512_madd_epi16(v, pack_quads);
      v = _mm512_permutexvar_epi8(pack, v);
      _mm512_mask_storeu_epi8(out + 3 * done, k48, v);
    }
  }
  return done;
}

bool have_vbmi() {
  static const bool yes = __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw");
  return yes;
}

// Whole groups from the start, on the widest path the processor has.
template <bool Write>
std::size_t groups_simd(const std::uint8_t* in, std::size_t groups, std::uint8_t* out) {
  std::size_t done = 0;
  if (have_vbmi()) done = groups_vbmi<Write>(in, groups, out);
  if (have_avx2() && done + 8 <= groups) {
    done += groups_avx2<Write>(in + 4 * done, groups - done, Write ? out + 3 * done : nullptr);
  }
  return done;
}
#endif

// Every group of four before the last one, which alone may carry padding.
template <bool Write>
bool body(const std::uint8_t* in, std::size_t groups, std::uint8_t* out) {
  std::size_t done = 0;
#if QM_BASE64_AVX2
  done = groups_simd<Write>(in, groups, out);
#endif
  return groups_scalar<Write>(in, done, groups, out);
}

// The last group of a text whose length is a multiple of four: 1 to 3 bytes, or
// nothing (-1) when it is not canonical.
int last_group(const std::uint8_t* s, std::uint8_t* out) {
  const auto& t = kDecode.t;
  int pad = s[3] == '=' ? (s[2] == '=' ? 2 : 1) : 0;
  std::uint32_t v = t[0][s[0]] | t[1][s[1]];
  if (pad < 2) v |= t[2][s[2]];
  if (pad < 1) v |= t[3][s[3]];
  if (v > 0xFFFFFF) return -1;
  // The unused low bits of the last symbol must be zero, so each byte string has exactly
  // one text.
  if ((pad == 2 && (v & 0xFFFF) != 0) || (pad == 1 && (v & 0xFF) != 0)) return -1;
  if (out != nullptr) {
    out[0] = static_cast<std::uint8_t>(v >> 16);
    if (pad < 2) out[1] = static_cast<std::uint8_t>(v >> 8);
    if (pad < 1) out[2] = static_cast<std::uint8_t>(v);
  }
  return 3 - pad;
}

// The slow path for a refused text: the first fault in the documented order.
Error diagnose(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t data = text.find('=');
  if (data == std::string_view::npos) data = n;
  for (std::size_t i = 0; i < n; ++i) {
    auto b = static_cast<std::uint8_t>(text[i]);
    if (i < data ? !is_symbol(b) : b != '=') return {Fault::Symbol, i, b, data};
  }
  const std::size_t rem = data % 4;
  if (rem == 1) return {Fault::Length, data, 0, data};
  if (n - data != (rem == 0 ? 0 : 4 - rem)) return {Fault::Padding, data, 0, data};
  auto last = static_cast<std::uint8_t>(text[data - 1]);
  return {Fault::LastSymbol, data - 1, last, data};
}

template <bool Write>
Result<std::size_t, Error> run(std::string_view text, std::uint8_t* out) {
  if (text.empty()) return std::size_t{0};
  if (text.size() % 4 != 0) return Err{diagnose(text)};
  const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t groups = text.size() / 4 - 1;
  if (!body<Write>(in, groups, out)) return Err{diagnose(text)};
  int tail = last_group(in + 4 * groups, Write ? out + 3 * groups : nullptr);
  if (tail < 0) return Err{diagnose(text)};
  return 3 * groups + static_cast<std::size_t>(tail);
}

}  // namespace

std::size_t decoded_length(std::string_view text) {
  if (text.size() < 4) return 0;
  std::size_t n = text.size() / 4 * 3;
  if (text.back() == '=') --n;
  if (text[text.size() - 2] == '=') --n;
  return n;
}

std::size_t decode_groups(const char* text, std::size_t groups, std::uint8_t* out) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(text);
  std::size_t done = 0;
#if QM_BASE64_AVX2
  done = groups_simd<true>(in, groups, out);
#endif
  const auto& t = kDecode.t;
  for (; done < groups; ++done) {
    const std::uint8_t* s = in + 4 * done;
    std::uint32_t v = t[0][s[0]] | t[1][s[1]] | t[2][s[2]] | t[3][s[3]];
    if (v > 0xFFFFFF) break;
    std::uint8_t* d = out + 3 * done;
    d[0] = static_cast<std::uint8_t>(v >> 16);
    d[1] = static_cast<std::uint8_t>(v >> 8);
    d[2] = static_cast<std::uint8_t>(v);
  }
  return done;
}

Result<std::size_t, Error> check(std::string_view text) { return run<false>(text, nullptr); }

Result<std::size_t, Error> decode_into(std::string_view text, std::uint8_t* out) { return run<true>(text, out); }

Result<void, Error> decode_append(std::string_view text, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  if (text.empty()) return {};
  if (text.size() % 4 != 0) return Err{diagnose(text)};
  const std::size_t total = decoded_length(text);
  out.reserve(start + total);
  // The vector zero-fills what it grows by; growing it a slice at a time, just ahead of
  // the decoder, keeps that fill in cache instead of a second pass over cold memory.
  constexpr std::size_t kSliceGroups = 8192;
  const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t groups = text.size() / 4 - 1;
  for (std::size_t g = 0; g < groups; g += kSliceGroups) {
    const std::size_t m = std::min(kSliceGroups, groups - g);
    out.resize(start + 3 * (g + m));
    if (!body<true>(in + 4 * g, m, out.data() + start + 3 * g)) {
      out.resize(start);
      return Err{diagnose(text)};
    }
  }
  out.resize(start + total);
  if (last_group(in + 4 * groups, out.data() + start + 3 * groups) < 0) {
    out.resize(start);
    return Err{diagnose(text)};
  }
  return {};
}

Result<std::vector<std::uint8_t>, Error> decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  auto r = decode_append(text, out);
  if (!r) return Err{r.error()};
  return out;
}

void encode_append(std::span<const std::uint8_t> bytes, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + encoded_length(bytes.size()));
  char* d = out.data() + start;
  const std::uint8_t* s = bytes.data();
  const std::uint8_t* const end = s + bytes.size() / 3 * 3;
  for (; s != end; s += 3, d += 4) {
    std::uint32_t v = (std::uint32_t{s[0]} << 16) | (std::uint32_t{s[1]} << 8) | s[2];
    std::memcpy(d, kEncodePairs[v >> 12].data(), 2);
    std::memcpy(d + 2, kEncodePairs[v & 0xFFF].data(), 2);
  }
  if (std::size_t rest = bytes.size() % 3; rest > 0) {
    std::uint32_t v = std::uint32_t{s[0]} << 16;
    if (rest == 2) v |= std::uint32_t{s[1]} << 8;
    d[0] = kAlphabet[v >> 18];
    d[1] = kAlphabet[(v >> 12) & 63];
    d[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    d[3] = '=';
  }
}

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  encode_append(bytes, out);
  return out;
}

}  // namespace qm::base64
