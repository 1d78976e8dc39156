#include "relay_wire/base64.hpp"

#include <array>
#include <cstdio>

namespace qm::relay::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint32_t kBad = 0xFFFFFFFF;

// One table per position in a quad, each holding the symbol's value already shifted into
// place; a bad symbol sets every bit, so one OR of the four tells whether all were valid.
struct Tables {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
};

constexpr Tables make_tables() {
  Tables tables;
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

constexpr Tables kTables = make_tables();

std::uint32_t value_of(char c) {
  std::uint32_t v = kTables.t[3][static_cast<std::uint8_t>(c)];
  return v;
}

std::string bad_byte(std::string_view text, std::size_t i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "invalid byte 0x%02x at offset %zu", static_cast<unsigned>(static_cast<std::uint8_t>(text[i])), i);
  return buf;
}

// The fault of the first bad symbol of a quad at `at` that the fast path refused.
std::string quad_fault(std::string_view text, std::size_t at, std::size_t end) {
  for (std::size_t i = at; i < end; ++i) {
    if (value_of(text[i]) == kBad) {
      if (text[i] == '=') return "invalid padding at offset " + std::to_string(i);
      return bad_byte(text, i);
    }
  }
  return bad_byte(text, at);
}

// Checks and decodes the last quad (which may carry padding); writes its bytes to `out`
// when it is not null. Gives the number of bytes or an error text.
Result<std::size_t, std::string> last_quad(std::string_view text, std::uint8_t* out) {
  std::size_t at = text.size() - 4;
  std::size_t pad = text[at + 3] == '=' ? (text[at + 2] == '=' ? 2 : 1) : 0;
  for (std::size_t i = at; i < at + 4 - pad; ++i) {
    if (value_of(text[i]) == kBad) {
      if (text[i] == '=') return Err{"invalid padding at offset " + std::to_string(i)};
      return Err{bad_byte(text, i)};
    }
  }
  if (pad == 2 && text[at + 1] == '=') return Err{"invalid padding at offset " + std::to_string(at + 1)};
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4 - pad; ++i) v |= value_of(text[at + i]) << (18 - 6 * i);
  std::size_t n = 3 - pad;
  // The unused low bits of the last symbol must be zero, so each byte string has exactly
  // one text.
  std::uint32_t unused = pad == 2 ? (v & 0xFFFF) : pad == 1 ? (v & 0xFF) : 0;
  if (unused != 0) return Err{"invalid last symbol at offset " + std::to_string(at + 3 - pad)};
  if (out != nullptr) {
    out[0] = static_cast<std::uint8_t>(v >> 16);
    if (n > 1) out[1] = static_cast<std::uint8_t>(v >> 8);
    if (n > 2) out[2] = static_cast<std::uint8_t>(v);
  }
  return n;
}

template <bool Write>
Result<std::size_t, std::string> run(std::string_view text, std::uint8_t* out) {
  if (text.empty()) return std::size_t{0};
  if (text.size() % 4 != 0) return Err{"invalid length " + std::to_string(text.size())};
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t quads = text.size() / 4 - 1;  // the last one is checked on its own
  const auto& t = kTables.t;
  std::uint32_t acc = 0;
  std::size_t q = 0;
  // Blocks of quads with one check per block keep the loop free of branches.
  constexpr std::size_t kBlock = 64;
  for (; q < quads; q += kBlock) {
    std::size_t end = q + kBlock < quads ? q + kBlock : quads;
    acc = 0;
    for (std::size_t k = q; k < end; ++k) {
      const std::uint8_t* s = p + 4 * k;
      std::uint32_t v = t[0][s[0]] | t[1][s[1]] | t[2][s[2]] | t[3][s[3]];
      acc |= v;
      if constexpr (Write) {
        std::uint8_t* d = out + 3 * k;
        d[0] = static_cast<std::uint8_t>(v >> 16);
        d[1] = static_cast<std::uint8_t>(v >> 8);
        d[2] = static_cast<std::uint8_t>(v);
      }
    }
    if (acc > 0xFFFFFF) {
      for (std::size_t k = q; k < end; ++k) {
        const std::uint8_t* s = p + 4 * k;
        if ((t[0][s[0]] | t[1][s[1]] | t[2][s[2]] | t[3][s[3]]) > 0xFFFFFF) return Err{quad_fault(text, 4 * k, 4 * k + 4)};
      }
    }
  }
  auto tail = last_quad(text, Write ? out + 3 * quads : nullptr);
  if (!tail) return tail;
  return 3 * quads + *tail;
}

}  // namespace

std::size_t decoded_length(std::string_view text) {
  if (text.size() < 4) return 0;
  std::size_t n = text.size() / 4 * 3;
  if (text.back() == '=') --n;
  if (text[text.size() - 2] == '=') --n;
  return n;
}

Result<std::size_t, std::string> check(std::string_view text) { return run<false>(text, nullptr); }

Result<std::size_t, std::string> decode_into(std::string_view text, std::uint8_t* out) { return run<true>(text, out); }

Result<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return Err{"invalid length " + std::to_string(text.size())};
  std::vector<std::uint8_t> out(decoded_length(text));
  auto n = decode_into(text, out.data());
  if (!n) return Err{std::move(n).error()};
  out.resize(*n);
  return out;
}

void encode_append(std::span<const std::uint8_t> bytes, std::string& out) {
  std::size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* d = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *d++ = kAlphabet[v >> 18];
    *d++ = kAlphabet[(v >> 12) & 63];
    *d++ = kAlphabet[(v >> 6) & 63];
    *d++ = kAlphabet[v & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    *d++ = kAlphabet[v >> 18];
    *d++ = kAlphabet[(v >> 12) & 63];
    *d++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *d++ = '=';
  }
}

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  encode_append(bytes, out);
  return out;
}

}  // namespace qm::relay::base64
