#pragma once
// The typed error of the agent core.
//
// Tools return it from their execution, the scheduler passes it on and the turn
// runner shows its text. The variant names the area that failed; callers match
// on `kind()` or visit `payload()`. It is also an exception whose what() is the
// display text, so it can travel through code that only knows std::exception.

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <variant>

#include "tamsu/core/json/reader.hpp"

namespace tamsu::core {

// A failed I/O operation: what kind of failure, and the text to show. Errors
// from the operating system keep their error number and its system text.
class IoError : public std::runtime_error {
 public:
  enum class Kind {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    BrokenPipe,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    StorageFull,
    Other,
  };

  // An error of our own making, e.g. IoError(Kind::Other, "background task failed").
  IoError(Kind kind, std::string message);

  // From an errno value; the text is the system's ("No such file or directory").
  static IoError from_errno(int error_number);
  // The same from the call `operation` ("fsync", "rename", ...), which
  // `operation()` names; the text stays the system's.
  static IoError from_errno(int error_number, std::string operation);
  // From an error code (std::filesystem, Asio with system_category, ...). A
  // system or generic code keeps its number; other categories only their text.
  static IoError from_error_code(const std::error_code& code);

  Kind kind() const { return kind_; }
  std::optional<int> raw_os_error() const { return os_error_; }
  const std::string& message() const { return message_; }
  // The call that failed, where the thrower names it; empty otherwise.
  const std::string& operation() const { return operation_; }

  // Rust-like developer form: Os { code: 2, kind: NotFound, message: "..." }
  // or Custom { kind: Other, error: "..." }.
  std::string debug() const;

 private:
  IoError(Kind kind, std::string message, std::optional<int> os_error);

  Kind kind_;
  std::string message_;
  std::optional<int> os_error_;
  std::string operation_;
};

std::string_view io_error_kind_name(IoError::Kind kind);

class TamsuError : public std::exception {
 public:
  // Names from namespace json are written in full here: `json` is also a factory below.
  struct Session {
    std::string message;
  };
  struct EntryNotFound {
    std::string entry;
  };
  struct Database {
    std::string message;
  };
  // Already a complete sentence; shown without a prefix.
  struct Provider {
    std::string message;
  };
  struct Tool {
    std::string message;
  };
  struct Plugin {
    std::string message;
  };
  struct Config {
    std::string message;
  };
  struct Io {
    IoError error;
  };
  struct Json {
    ::tamsu::core::json::ReadError error;
  };
  struct Aborted {};

  // In the order of `Kind`.
  using Payload = std::variant<Session, EntryNotFound, Database, Provider, Tool, Plugin, Config, Io, Json, Aborted>;

  enum class Kind { Session, EntryNotFound, Database, Provider, Tool, Plugin, Config, Io, Json, Aborted };

  explicit TamsuError(Payload payload);
  TamsuError(IoError error) : TamsuError(Payload(Io{std::move(error)})) {}
  TamsuError(::tamsu::core::json::ReadError error) : TamsuError(Payload(Json{std::move(error)})) {}

  static TamsuError session(std::string message) { return TamsuError(Session{std::move(message)}); }
  static TamsuError entry_not_found(std::string entry) { return TamsuError(EntryNotFound{std::move(entry)}); }
  static TamsuError database(std::string message) { return TamsuError(Database{std::move(message)}); }
  static TamsuError provider(std::string message) { return TamsuError(Provider{std::move(message)}); }
  static TamsuError tool(std::string message) { return TamsuError(Tool{std::move(message)}); }
  static TamsuError plugin(std::string message) { return TamsuError(Plugin{std::move(message)}); }
  static TamsuError config(std::string message) { return TamsuError(Config{std::move(message)}); }
  static TamsuError io(IoError error) { return TamsuError(Io{std::move(error)}); }
  static TamsuError json(::tamsu::core::json::ReadError error) { return TamsuError(Json{std::move(error)}); }
  static TamsuError aborted() { return TamsuError(Aborted{}); }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }

  // The carried text of the text-only variants; null for Io, Json and Aborted.
  const std::string* text() const;
  const IoError* io_error() const;
  const ::tamsu::core::json::ReadError* json_error() const;

  // The text shown to users and written to logs ("Tool error: ...").
  const std::string& display() const { return display_; }
  const char* what() const noexcept override { return display_.c_str(); }
  // Developer form: the variant name and its payload's debug form, e.g. Tool("x").
  std::string debug() const;
  // The underlying error of Io and Json; null for every other variant.
  const std::exception* cause() const noexcept;

 private:
  Payload payload_;
  std::string display_;
};

std::string_view tamsu_error_kind_name(TamsuError::Kind kind);

}  // namespace tamsu::core
