#pragma once
// What a front end gives a sign-in flow: where the sign-in address and the
// device prompt go, the texts the user pastes, and progress lines. The flow
// owns the record and drops it when it ends; every member may be used from
// another thread.

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "tamsu/runtime/credentials/records.hpp"

namespace tamsu::runtime::oauth {

// Pasted texts, from any thread. Unbounded: a send never waits. The flow
// closes it when it stops reading, so later sends fail.
using ManualInputChannel = asio::experimental::concurrent_channel<void(asio::error_code, std::string)>;

inline std::shared_ptr<ManualInputChannel> make_manual_input_channel(const asio::any_io_executor& executor) {
  return std::make_shared<ManualInputChannel>(executor, std::numeric_limits<std::size_t>::max());
}

struct OAuthCallbacks {
  // The sign-in address (the device sign-in: the verification address); called at most once.
  std::function<void(std::string)> on_auth_url;
  // The device sign-in's prompt; optional.
  std::function<void(const OAuthDeviceCode&)> on_device_code;
  // Optional receiving side of the pasted texts.
  std::shared_ptr<ManualInputChannel> manual_input;
  // Optional progress lines.
  std::function<void(std::string)> on_progress;
};

}  // namespace tamsu::runtime::oauth
