#include "client/core/json/json_value.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <new>
#include <vector>

namespace qm::json {

namespace detail {

Arena::Arena(Arena&& o) noexcept
    : head_(o.head_), cur_(o.cur_), end_(o.end_), next_size_(o.next_size_) {
  o.head_ = nullptr;
  o.cur_ = o.end_ = nullptr;
}

Arena& Arena::operator=(Arena&& o) noexcept {
  if (this != &o) {
    release();
    head_ = o.head_;
    cur_ = o.cur_;
    end_ = o.end_;
    next_size_ = o.next_size_;
    o.head_ = nullptr;
    o.cur_ = o.end_ = nullptr;
  }
  return *this;
}

Arena::~Arena() { release(); }

void Arena::release() {
  while (head_ != nullptr) {
    Block* next = head_->next;
    std::free(head_);
    head_ = next;
  }
  cur_ = end_ = nullptr;
}

void* Arena::allocate_slow(std::size_t bytes) {
  if (bytes > next_size_ / 2) {
    // A big piece (a long byte array or string) gets a block of its own, linked behind the
    // current one: that block goes on serving small pieces, and block sizes keep growing
    // from the small pieces alone (a block sized after a 16 MiB array would leave the next
    // one 32 MiB for the few members after it).
    auto* raw = static_cast<char*>(std::malloc(sizeof(Block) + bytes));
    if (raw == nullptr) throw std::bad_alloc();
    auto* block = reinterpret_cast<Block*>(raw);
    if (head_ != nullptr) {
      block->next = head_->next;
      head_->next = block;
    } else {
      block->next = nullptr;
      head_ = block;
    }
    return raw + sizeof(Block);
  }
  const std::size_t size = next_size_;
  // Geometric growth keeps the number of blocks logarithmic in the document size.
  next_size_ = size < (std::size_t{1} << 30) ? size * 2 : size;
  auto* raw = static_cast<char*>(std::malloc(sizeof(Block) + size));
  if (raw == nullptr) throw std::bad_alloc();
  auto* block = reinterpret_cast<Block*>(raw);
  block->next = head_;
  head_ = block;
  cur_ = raw + sizeof(Block);
  end_ = cur_ + size;
  void* p = cur_;
  cur_ += bytes;
  return p;
}

}  // namespace detail

double Value::to_double() const {
  switch (kind_) {
    case Kind::PosInt: return static_cast<double>(u_);
    case Kind::NegInt: return static_cast<double>(i_);
    case Kind::Float: return f_;
    default: return 0.0;
  }
}

const Value* Value::find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  for (std::size_t i = len_; i > 0; --i) {
    const Member& m = members_[i - 1];
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null: return true;
    case Kind::Bool:
    case Kind::PosInt:
    case Kind::NegInt: return a.u_ == b.u_;
    // Bitwise, so -0.0 and 0.0 differ: a round trip must keep the sign.
    case Kind::Float: return std::bit_cast<std::uint64_t>(a.f_) == std::bit_cast<std::uint64_t>(b.f_);
    case Kind::String: return a.as_string() == b.as_string();
    case Kind::Array: {
      if (a.len_ != b.len_) return false;
      if (a.packed_ && b.packed_) return std::equal(a.bytes_, a.bytes_ + a.len_, b.bytes_);
      for (std::uint32_t i = 0; i < a.len_; ++i) {
        if (!(a.item(i) == b.item(i))) return false;
      }
      return true;
    }
    case Kind::Object: {
      if (a.len_ != b.len_) return false;
      for (std::uint32_t i = 0; i < a.len_; ++i) {
        if (!(a.members_[i] == b.members_[i])) return false;
      }
      return true;
    }
  }
  return false;
}

namespace {

Value clone_into(const Value& v, detail::Arena& arena) {
  switch (v.kind()) {
    case Kind::String: return Value::string(arena.copy_of(v.as_string()));
    case Kind::Array: {
      if (v.is_packed()) return Value::byte_array({arena.copy_of(v.bytes()), v.size()});
      std::vector<Value> items;
      items.reserve(v.size());
      for (const Value& item : v.items()) items.push_back(clone_into(item, arena));
      return Value::array({arena.copy_of(std::span<const Value>(items)), items.size()});
    }
    case Kind::Object: {
      std::vector<Member> members;
      members.reserve(v.size());
      for (const Member& m : v.members()) members.push_back({arena.copy_of(m.key), clone_into(m.value, arena)});
      return Value::object({arena.copy_of(std::span<const Member>(members)), members.size()});
    }
    default: return v;
  }
}

}  // namespace

Document Document::clone(const Value& v) {
  detail::Arena arena(256);
  Value root = clone_into(v, arena);
  return Document(root, std::move(arena));
}

}  // namespace qm::json
