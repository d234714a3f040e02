#include "tamsu/session/shared_connection.hpp"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

namespace tamsu::session {

namespace {

// The channel's own executor only counts work: every wait is an awaitable's,
// which completes on the waiter's executor. A context that never runs does
// that without threads, where the system executor would start its own pool
// of threads the first time one is made.
asio::any_io_executor idle_executor() {
  static auto* context = new asio::io_context(1);  // never run, never destroyed
  return context->get_executor();
}

}  // namespace

// A channel with room for one message: taking the permit is sending into it
// (which waits while the slot is full), giving it back is taking the message
// out, which lets the next waiting sender in.
struct SharedConnection::Permit {
  asio::experimental::concurrent_channel<void(asio::error_code, int)> slot{idle_executor(), 1};
};

SharedConnection::Guard::~Guard() {
  if (owner_) owner_->unlock();
}

std::shared_ptr<SharedConnection> SharedConnection::make(sqlite::Connection conn) {
  return std::make_shared<SharedConnection>(Private{}, std::move(conn), nullptr);
}

std::shared_ptr<SharedConnection> SharedConnection::deferred(Opener open) {
  return std::make_shared<SharedConnection>(Private{}, std::nullopt, std::move(open));
}

SharedConnection::SharedConnection(Private, std::optional<sqlite::Connection> conn, Opener open)
    : permit_(std::make_unique<Permit>()), conn_(std::move(conn)), open_(std::move(open)) {}

SharedConnection::~SharedConnection() = default;

asio::awaitable<SharedConnection::Guard> SharedConnection::lock() {
  co_await permit_->slot.async_send(asio::error_code{}, 0, asio::use_awaitable);
  Guard guard(shared_from_this());
  if (!conn_) {
    // Only the permit's holder gets here: one opening at a time.
    sqlite::Connection opened = co_await open_();
    conn_.emplace(std::move(opened));
    open_ = nullptr;
  }
  co_return guard;
}

void SharedConnection::unlock() noexcept {
  permit_->slot.try_receive([](asio::error_code, int) {});
}

}  // namespace tamsu::session
