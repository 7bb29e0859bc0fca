// Errors as values: every fallible operation returns Result<T> (a value or an error text).
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace qv {

// The error side of a Result; built with qv::err("...").
template <class E = std::string>
struct Error {
  E value;
};

inline Error<std::string> err(std::string text) { return {std::move(text)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class U>
  Result(Error<U> e) : v_(std::in_place_index<1>, E(std::move(e.value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const { return std::get<1>(v_); }

  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, E> v_;
};

// Result of an operation that yields nothing but can fail.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class U>
  Result(Error<U> e) : e_(E(std::move(e.value))), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const { return e_; }

 private:
  E e_{};
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace qv
