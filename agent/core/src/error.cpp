/*
 * Builds the I/O error and the program-wide error, together with their display and debug texts. An
 * IoError is made from an errno, a std::error_code or a plain message, and its kind lets callers
 * branch without knowing errno numbers. A TamsuError wraps one payload out of a fixed set and
 * computes its display text once, at construction. Its debug text is composed on demand by asking
 * the text, I/O and JSON accessors in turn which of them fits the payload.
 */
#include "tamsu/core/error.hpp"

#include <cerrno>
#include <string>

namespace tamsu::core {

IoError::IoError(Kind kind, std::string message) : IoError(kind, std::move(message), std::nullopt) {}

// The base class is initialised before the members, so it copies the message before message_ takes
// the string over.
IoError::IoError(Kind kind, std::string message, std::optional<int> os_error)
    : std::runtime_error(message), kind_(kind), message_(std::move(message)), os_error_(os_error) {}

namespace {

// Several errno values may share a kind, and those without an entry become Other. The factories
// below keep the number itself in os_error_, so the exact cause can still be told apart.
IoError::Kind kind_of_errno(int e) {
  using K = IoError::Kind;
  switch (e) {
    case ENOENT: return K::NotFound;
    case EACCES:
    case EPERM: return K::PermissionDenied;
    case EEXIST: return K::AlreadyExists;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so this case covers both; listing both
    // would be a duplicate label.
    case EAGAIN: return K::WouldBlock;
    case EINVAL: return K::InvalidInput;
    case ETIMEDOUT: return K::TimedOut;
    case EINTR: return K::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return K::Unsupported;
    case ENOMEM: return K::OutOfMemory;
    case EPIPE: return K::BrokenPipe;
    case ECONNREFUSED: return K::ConnectionRefused;
    case ECONNRESET: return K::ConnectionReset;
    case ECONNABORTED: return K::ConnectionAborted;
    case ENOTCONN: return K::NotConnected;
    case EADDRINUSE: return K::AddrInUse;
    case EADDRNOTAVAIL: return K::AddrNotAvailable;
    case ENOTDIR: return K::NotADirectory;
    case EISDIR: return K::IsADirectory;
    case ENOTEMPTY: return K::DirectoryNotEmpty;
    case EROFS: return K::ReadOnlyFilesystem;
    case ENOSPC: return K::StorageFull;
    default: return K::Other;
  }
}

}  // namespace

IoError IoError::from_errno(int error_number) {
  return IoError(kind_of_errno(error_number), std::system_category().message(error_number), error_number);
}

// The operation is stored beside the message, not inside it, and debug() does not print it.
IoError IoError::from_errno(int error_number, std::string operation) {
  IoError error = from_errno(error_number);
  error.operation_ = std::move(operation);
  return error;
}

// These two categories carry errno numbers. A code from another category could use the same number
// for something else, so it keeps only its text, with kind Other and no OS error.
IoError IoError::from_error_code(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return IoError(kind_of_errno(code.value()), code.message(), code.value());
  }
  return IoError(Kind::Other, code.message());
}

// The presence of an OS number selects the form: ENOENT, which is 2 on Linux, gives a text that
// starts with "Os { code: 2, kind: NotFound", while an error built from a message alone starts
// with "Custom".
std::string IoError::debug() const {
  std::string kind(io_error_kind_name(kind_));
  if (os_error_) {
    return "Os { code: " + std::to_string(*os_error_) + ", kind: " + kind +
           ", message: " + json::debug_quote(message_) + " }";
  }
  return "Custom { kind: " + kind + ", error: " + json::debug_quote(message_) + " }";
}

std::string_view io_error_kind_name(IoError::Kind kind) {
  using K = IoError::Kind;
  // Without a default label the compiler can warn when a new kind has no name here. The return
  // after the switch covers values outside the enumeration.
  switch (kind) {
    case K::NotFound: return "NotFound";
    case K::PermissionDenied: return "PermissionDenied";
    case K::AlreadyExists: return "AlreadyExists";
    case K::WouldBlock: return "WouldBlock";
    case K::InvalidInput: return "InvalidInput";
    case K::InvalidData: return "InvalidData";
    case K::TimedOut: return "TimedOut";
    case K::WriteZero: return "WriteZero";
    case K::Interrupted: return "Interrupted";
    case K::Unsupported: return "Unsupported";
    case K::UnexpectedEof: return "UnexpectedEof";
    case K::OutOfMemory: return "OutOfMemory";
    case K::BrokenPipe: return "BrokenPipe";
    case K::ConnectionRefused: return "ConnectionRefused";
    case K::ConnectionReset: return "ConnectionReset";
    case K::ConnectionAborted: return "ConnectionAborted";
    case K::NotConnected: return "NotConnected";
    case K::AddrInUse: return "AddrInUse";
    case K::AddrNotAvailable: return "AddrNotAvailable";
    case K::NotADirectory: return "NotADirectory";
    case K::IsADirectory: return "IsADirectory";
    case K::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case K::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case K::StorageFull: return "StorageFull";
    case K::Other: return "Other";
  }
  return "Other";
}

namespace {

// Joins several lambdas into one callable by inheriting their call operators, so std::visit picks
// the lambda by payload type through overload resolution.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets Overloaded{...} deduce its lambda types, which cannot be written out by hand.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// There is no catch-all lambda here, so a new payload type does not compile until it is given a
// wording. Provider messages are passed on without a prefix.
std::string display_of(const TamsuError::Payload& payload) {
  using E = TamsuError;
  return std::visit(Overloaded{
                        [](const E::Session& p) { return "Session error: " + p.message; },
                        [](const E::EntryNotFound& p) { return "Entry not found: " + p.entry; },
                        [](const E::Database& p) { return "Database error: " + p.message; },
                        [](const E::Provider& p) { return p.message; },
                        [](const E::Tool& p) { return "Tool error: " + p.message; },
                        [](const E::Plugin& p) { return "Plugin error: " + p.message; },
                        [](const E::Config& p) { return "Config error: " + p.message; },
                        [](const E::Io& p) { return "IO error: " + p.error.message(); },
                        [](const E::Json& p) { return "JSON error: " + std::string(p.error.what()); },
                        [](const E::Aborted&) { return std::string("Aborted"); },
                    },
                    payload);
}

}  // namespace

// The text is made from the member, since the parameter has been moved from by then; payload_ must
// therefore be initialised before display_.
TamsuError::TamsuError(Payload payload) : payload_(std::move(payload)), display_(display_of(payload_)) {}

// The pointer refers into this error and must not outlive it. Lambdas with an exact type win over
// the generic one, which leaves Io, Json and Aborted to return null; a new payload type would also
// land there without a compile error.
const std::string* TamsuError::text() const {
  return std::visit(Overloaded{
                        [](const Session& p) -> const std::string* { return &p.message; },
                        [](const EntryNotFound& p) -> const std::string* { return &p.entry; },
                        [](const Database& p) -> const std::string* { return &p.message; },
                        [](const Provider& p) -> const std::string* { return &p.message; },
                        [](const Tool& p) -> const std::string* { return &p.message; },
                        [](const Plugin& p) -> const std::string* { return &p.message; },
                        [](const Config& p) -> const std::string* { return &p.message; },
                        [](const auto&) -> const std::string* { return nullptr; },
                    },
                    payload_);
}

const IoError* TamsuError::io_error() const {
  const auto* p = std::get_if<Io>(&payload_);
  return p ? &p->error : nullptr;
}

const json::ReadError* TamsuError::json_error() const {
  const auto* p = std::get_if<Json>(&payload_);
  return p ? &p->error : nullptr;
}

// Like the accessors above, this points into the payload, so the result is valid only while this
// error exists.
const std::exception* TamsuError::cause() const noexcept {
  if (const auto* io = std::get_if<Io>(&payload_)) return &io->error;
  if (const auto* js = std::get_if<Json>(&payload_)) return &js->error;
  return nullptr;
}

// At most one of the three accessors returns a pointer for a given payload, so their order does
// not affect the result. Aborted matches none of them and prints its bare name.
std::string TamsuError::debug() const {
  std::string name(tamsu_error_kind_name(kind()));
  if (const auto* t = text()) return name + "(" + json::debug_quote(*t) + ")";
  if (const auto* io = io_error()) return name + "(" + io->debug() + ")";
  if (const auto* js = json_error()) {
    // An error without a position still prints a line and column, taken from a default Position.
    auto at = js->position().value_or(json::Position{});
    return name + "(Error(" + json::debug_quote(js->message()) + ", line: " + std::to_string(at.line) +
           ", column: " + std::to_string(at.column) + "))";
  }
  return name;
}

std::string_view tamsu_error_kind_name(TamsuError::Kind kind) {
  using K = TamsuError::Kind;
  // As with the I/O kinds, leaving out a default label keeps the compiler's warning about unnamed
  // values.
  switch (kind) {
    case K::Session: return "Session";
    case K::EntryNotFound: return "EntryNotFound";
    case K::Database: return "Database";
    case K::Provider: return "Provider";
    case K::Tool: return "Tool";
    case K::Plugin: return "Plugin";
    case K::Config: return "Config";
    case K::Io: return "Io";
    case K::Json: return "Json";
    case K::Aborted: return "Aborted";
  }
  return "Aborted";
}

}  // namespace tamsu::core
