// An outcome as a value: what a step made, or the error that says why it
// made nothing. For refusals the caller words or passes on (a usage error, a
// list that does not parse); a failed system call still ends the run where it
// happens (termination.h).
//
//   Result<ListedLayers> parse(...)      return layers;  or  return Failed(text);
//   Result<void> record(...)             return {};      or  return Failed(text);
//
// The error is a text unless said otherwise (Result<T, E>).
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace plysect {

// The error of a Result that has failed: `return Failed(text);`.
template <typename E>
struct Failed {
  explicit Failed(E failure) : error(std::move(failure)) {}
  E error;
};

template <typename T, typename E = std::string>
class [[nodiscard]] Result {
 public:
  // Implicit, so that a function returns its value or Failed(...) as it is.
  Result(T value) : m_outcome(std::in_place_index<0>, std::move(value)) {}
  template <typename F>
  requires std::constructible_from<E, F> Result(Failed<F> failed)
      : m_outcome(std::in_place_index<1>, std::move(failed.error)) {}

  bool ok() const { return m_outcome.index() == 0; }
  // The value of a success; asked of a failure, it throws (and so ends the
  // process): a caller checks ok() first.
  const T& value() const& { return std::get<0>(m_outcome); }
  T& value() & { return std::get<0>(m_outcome); }
  T&& value() && { return std::get<0>(std::move(m_outcome)); }
  // The error of a failure; asked of a success, it throws.
  const E& error() const { return std::get<1>(m_outcome); }

 private:
  std::variant<T, E> m_outcome;
};

// Nothing, or an error: `return {};` is a success.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <typename F>
  requires std::constructible_from<E, F> Result(Failed<F> failed)
      : m_error(std::in_place, std::move(failed.error)) {}

  bool ok() const { return !m_error.has_value(); }
  // The error of a failure; asked of a success, it throws.
  const E& error() const { return m_error.value(); }

 private:
  std::optional<E> m_error;
};

}  // namespace plysect
