#pragma once
// What every operation of the canonical store shares: its result (a value or
// one plain sentence for the interface), the time stamps it writes and the
// hashed parts of its derived ids.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tamsu::session::sqlite {
class Connection;
}

namespace tamsu::desktop::canonical_sessions {

// An operation's value, or the sentence it failed with (a database failure
// carries SQLite's own text). Nothing is thrown across the store's boundary.
template <class T>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: a value converts
  static Result failure(std::string sentence) { return Result(std::in_place_index<1>, std::move(sentence)); }

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const std::string& error() const { return std::get<1>(state_); }

 private:
  template <std::size_t I, class V>
  Result(std::in_place_index_t<I> tag, V&& v) : state_(tag, std::forward<V>(v)) {}
  std::variant<T, std::string> state_;
};

template <>
class Result<void> {
 public:
  Result() = default;
  static Result failure(std::string sentence) {
    Result r;
    r.error_ = std::move(sentence);
    return r;
  }
  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return *error_; }

 private:
  std::optional<std::string> error_;
};

// A failure as a value for `Result`'s constructors: `return Failure{"Session not found"};`.
struct Failure {
  std::string sentence;
  template <class T>
  operator Result<T>() && {  // NOLINT: a failure converts to any result
    return Result<T>::failure(std::move(sentence));
  }
};

// The wall time of the connection's clock, in milliseconds since the epoch.
std::int64_t now_ms(const session::sqlite::Connection& conn);

// The first `bytes` bytes (at most 32) of the SHA-256 of `text`, as lowercase hexadecimal.
std::string hash_hex(std::string_view text, std::size_t bytes);

// The display text of a folder as the profile id and storage root use it.
std::string folder_display_text(const std::filesystem::path& folder);

// "profile:" + 20 hexadecimal digits of the folder's display text.
std::string stable_profile_id(const std::filesystem::path& folder);

}  // namespace tamsu::desktop::canonical_sessions
