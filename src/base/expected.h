/*
 * Supplies the value-or-error types on which Result is built. A failing function returns an
 * Unexpected, which converts implicitly into an Expected of whatever value type the function
 * declares; a plain value converts the same way into success. Callers test the outcome before they
 * touch the value or the error, since std::expected leaves an unchecked * or error() undefined.
 */
#pragma once

// std::expected where the standard library offers it (GCC 12 in C++23 mode);
// a small equivalent elsewhere, so the fuzzing build with clang, whose
// front end cannot compile libstdc++'s <expected>, sees the same interface.

#include <version>

#if defined(__cpp_lib_expected)
#include <expected>

namespace pelmar {
template <class T, class E>
using Expected = std::expected<T, E>;
template <class E>
using Unexpected = std::unexpected<E>;
}  // namespace pelmar

#else
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace pelmar {

template <class E>
class Unexpected {
 public:
  explicit Unexpected(E e) : e_(std::move(e)) {}
  const E& error() const& { return e_; }
  E& error() & { return e_; }
  // Lets the converting constructors below move the error out of a temporary instead of copying
  // it.
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};

template <class T, class E>
class Expected {
 public:
  Expected() : v_(std::in_place_index<0>) {}
  // Takes anything T can be built from. The two exclusions leave copies of an Expected and wrapped
  // errors to their own constructors, even where T could be built from them.
  template <class U = T>
  requires(std::is_constructible_v<T, U> && !std::is_same_v<std::remove_cvref_t<U>, Expected> &&
           !std::is_same_v<std::remove_cvref_t<U>, Unexpected<E> >) Expected(U&& v)
      : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  Expected(const Unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  Expected(Unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
  // The fallback is converted to T just when there is no value; the error is then dropped unseen.
  template <class U>
  T value_or(U&& other) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(other));
  }

 private:
  // Index 0 is the value and index 1 the error. Access goes by index, so T and E may be the same
  // type.
  std::variant<T, E> v_;
};

// A variant cannot hold void, so success without a value needs its own form; a default-constructed
// one is a success.
template <class E>
class Expected<void, E> {
 public:
  Expected() = default;
  template <class G>
  Expected(const Unexpected<G>& u) : e_(u.error()), ok_(false) {}
  template <class G>
  Expected(Unexpected<G>&& u) : e_(std::move(u).error()), ok_(false) {}

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void operator*() const {}
  void value() const {}
  E& error() & { return *e_; }
  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }

 private:
  // Set exactly when ok_ is false; error() dereferences it without a check.
  std::optional<E> e_;
  bool ok_ = true;
};

}  // namespace pelmar
#endif
