#pragma once
// The JSON value tree. A Value is a small read-only handle (16 bytes); arrays and objects
// point at contiguous children, and object members keep document order with duplicates
// included. Numbers keep their JSON kind: a non-negative integer (u64), a negative
// integer (i64) or a floating point number (anything with a fraction or exponent, and
// integers too large for 64 bits).
//
// A byte array (every item an integer from 0 to 255) may be held packed, one byte per
// item, when the parser was asked to (ParseOptions::pack_byte_arrays); it reads, compares
// and writes like any array, and bytes() gives the packed items at once.
//
// Lifetime: a Document made by json::parse borrows the text it was parsed from. Strings
// without escapes are views into that text; escaped strings and the tree itself live in
// the Document's arena. So the text must outlive the Document, and the Document must
// outlive every Value taken from it. Document::clone makes a copy that owns everything.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace qm::json {

enum class Kind : std::uint8_t { Null, Bool, PosInt, NegInt, Float, String, Array, Object };

struct Member;
class Items;

class Value {
 public:
  constexpr Value() : u_(0) {}

  static constexpr Value null() { return Value(); }
  static constexpr Value boolean(bool b) {
    Value v(Kind::Bool);
    v.u_ = b ? 1 : 0;
    return v;
  }
  static constexpr Value uint(std::uint64_t n) {
    Value v(Kind::PosInt);
    v.u_ = n;
    return v;
  }
  // Non-negative numbers are stored as PosInt, so equal integers always compare equal.
  static constexpr Value integer(std::int64_t n) {
    if (n >= 0) return uint(static_cast<std::uint64_t>(n));
    Value v(Kind::NegInt);
    v.i_ = n;
    return v;
  }
  static constexpr Value number(double d) {
    Value v(Kind::Float);
    v.f_ = d;
    return v;
  }
  // Borrowed: the characters, items and members must outlive the Value.
  static Value string(std::string_view s) {
    Value v(Kind::String);
    v.len_ = static_cast<std::uint32_t>(s.size());
    v.str_ = s.data();
    return v;
  }
  static Value array(std::span<const Value> items) {
    Value v(Kind::Array);
    v.len_ = static_cast<std::uint32_t>(items.size());
    v.items_ = items.data();
    return v;
  }
  static Value object(std::span<const Member> members);
  // Borrowed like array(): an array of the integers 0 to 255, one byte each.
  static Value byte_array(std::span<const std::uint8_t> bytes) {
    Value v(Kind::Array);
    v.packed_ = true;
    v.len_ = static_cast<std::uint32_t>(bytes.size());
    v.bytes_ = bytes.data();
    return v;
  }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_integer() const { return kind_ == Kind::PosInt || kind_ == Kind::NegInt; }
  bool is_number() const { return is_integer() || kind_ == Kind::Float; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return u_ != 0; }
  std::uint64_t as_uint() const { return u_; }
  std::int64_t as_negint() const { return i_; }
  double as_float() const { return f_; }
  // Any number as a double (integers rounded to the nearest double).
  double to_double() const;
  std::string_view as_string() const { return {str_, len_}; }
  Items items() const;
  Value item(std::size_t i) const { return packed_ ? uint(bytes_[i]) : items_[i]; }
  // An array held packed (see byte_array); its items are bytes().
  bool is_packed() const { return packed_; }
  std::span<const std::uint8_t> bytes() const { return {bytes_, len_}; }
  // The items of an array from `from` on, as an array.
  Value tail(std::size_t from) const {
    Value v = *this;
    v.len_ = static_cast<std::uint32_t>(len_ - from);
    if (packed_) {
      v.bytes_ = bytes_ + from;
    } else {
      v.items_ = items_ + from;
    }
    return v;
  }
  std::span<const Member> members() const;
  // Items of an array or members of an object.
  std::size_t size() const { return len_; }

  // The value of the LAST member named `key` (a later duplicate wins), or nullptr when
  // absent or when this is not an object.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  explicit constexpr Value(Kind k) : kind_(k), u_(0) {}

  Kind kind_ = Kind::Null;
  bool packed_ = false;
  std::uint32_t len_ = 0;
  union {
    std::uint64_t u_;
    std::int64_t i_;
    double f_;
    const char* str_;
    const Value* items_;
    const std::uint8_t* bytes_;
    const Member* members_;
  };
};
static_assert(sizeof(Value) == 16);

// The items of an array, packed or not, as a read-only range of Values.
class Items {
 public:
  explicit Items(const Value& array) : array_(array) {}
  std::size_t size() const { return array_.size(); }
  bool empty() const { return array_.size() == 0; }
  Value operator[](std::size_t i) const { return array_.item(i); }

  class iterator {
   public:
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Value* array, std::size_t i) : array_(array), i_(i) {}
    Value operator*() const { return array_->item(i_); }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++i_;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.i_ == b.i_; }

   private:
    const Value* array_ = nullptr;
    std::size_t i_ = 0;
  };
  iterator begin() const { return {&array_, 0}; }
  iterator end() const { return {&array_, array_.size()}; }

 private:
  Value array_;
};

inline Items Value::items() const { return Items(*this); }

struct Member {
  std::string_view key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value Value::object(std::span<const Member> members) {
  Value v(Kind::Object);
  v.len_ = static_cast<std::uint32_t>(members.size());
  v.members_ = members.data();
  return v;
}
inline std::span<const Member> Value::members() const { return {members_, len_}; }

namespace detail {

// Bump allocator for a document's nodes and decoded strings; freed all at once.
class Arena {
 public:
  Arena() = default;
  explicit Arena(std::size_t first_block) : next_size_(first_block) {}
  Arena(Arena&& o) noexcept;
  Arena& operator=(Arena&& o) noexcept;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  void* allocate(std::size_t bytes) {
    bytes = (bytes + 7) & ~std::size_t{7};
    if (static_cast<std::size_t>(end_ - cur_) < bytes) return allocate_slow(bytes);
    void* p = cur_;
    cur_ += bytes;
    return p;
  }
  template <class T>
  T* copy_of(std::span<const T> items) {
    if (items.empty()) return nullptr;
    auto* p = static_cast<T*>(allocate(items.size_bytes()));
    std::memcpy(static_cast<void*>(p), items.data(), items.size_bytes());
    return p;
  }
  std::string_view copy_of(std::string_view s) {
    if (s.empty()) return {};
    auto* p = static_cast<char*>(allocate(s.size()));
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }

 private:
  struct Block {
    Block* next;
  };
  void* allocate_slow(std::size_t bytes);
  void release();

  Block* head_ = nullptr;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  std::size_t next_size_ = 1024;
};

}  // namespace detail

// A parsed JSON text: the root value plus the storage of the tree.
class Document {
 public:
  Document() = default;
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  // Copies are deep (see clone), so records holding a free-form value stay plain values.
  Document(const Document& o) : Document(clone(o.root_)) {}
  Document& operator=(const Document& o) {
    if (this != &o) *this = clone(o.root_);
    return *this;
  }
  friend bool operator==(const Document& a, const Document& b) { return a.root_ == b.root_; }

  const Value& root() const { return root_; }

  // A deep copy of `v` that owns all of its storage, strings included.
  static Document clone(const Value& v);

  // Used by the parser.
  Document(Value root, detail::Arena arena) : root_(root), arena_(std::move(arena)) {}

 private:
  Value root_;
  detail::Arena arena_;
};

}  // namespace qm::json
