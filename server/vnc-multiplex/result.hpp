#pragma once
// A value-or-error return type. Every fallible operation returns one, from the frame
// codec up through the client; exceptions are reserved for task boundaries, where they
// are logged as panics. The codec has it here so that it depends on nothing above it.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace qm {

template <typename E>
struct Err {
  // A constructor, not an aggregate, so that an error converts to its Err implicitly.
  constexpr Err(E e) : error(std::move(e)) {}  // NOLINT: implicit by design
  E error;
};
template <typename E>
Err(E) -> Err<E>;

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <typename E2, typename = std::enable_if_t<std::is_constructible_v<E, E2&&>>>
  Result(Err<E2> err) : v_(std::in_place_index<1>, E(std::move(err.error))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return *std::get_if<0>(&v_); }
  const T& value() const& { assert(ok()); return *std::get_if<0>(&v_); }
  T&& value() && { assert(ok()); return std::move(*std::get_if<0>(&v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { assert(!ok()); return *std::get_if<1>(&v_); }
  const E& error() const& { assert(!ok()); return *std::get_if<1>(&v_); }
  E&& error() && { assert(!ok()); return std::move(*std::get_if<1>(&v_)); }

 private:
  std::variant<T, E> v_;
};

struct Unit {
  friend bool operator==(Unit, Unit) = default;
};

// Result<void, E>: success carries nothing.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() : v_(std::in_place_index<0>) {}
  template <typename E2, typename = std::enable_if_t<std::is_constructible_v<E, E2&&>>>
  Result(Err<E2> err) : v_(std::in_place_index<1>, E(std::move(err.error))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  E& error() & { assert(!ok()); return *std::get_if<1>(&v_); }
  const E& error() const& { assert(!ok()); return *std::get_if<1>(&v_); }
  E&& error() && { assert(!ok()); return std::move(*std::get_if<1>(&v_)); }

 private:
  std::variant<Unit, E> v_;
};

}  // namespace qm
