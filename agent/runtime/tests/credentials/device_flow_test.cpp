// The device-code reply of the Copilot device sign-in, and the callbacks'
// manual-input channel.

#include "tamsu/runtime/credentials/device_flow.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/runtime/credentials/callbacks.hpp"

namespace tamsu::runtime::oauth {
namespace {

TEST(DeviceCodeResponseReader, ObjectsArraysAndFailures) {
  // A full object, with the unknown field "x" ignored.
  EXPECT_EQ(
      parse_device_code_response(
          R"({"device_code":"d","user_code":"U-1","verification_uri":"https://g/login/device","expires_in":900,"interval":5,"x":1})"),
      (DeviceCodeResponse{"d", "U-1", "https://g/login/device", 900, 5}));
  // expires_in is signed, so -3 is read as it stands. A null interval means the same as a missing
  // one, which the next check shows.
  EXPECT_EQ(parse_device_code_response(
                R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":-3,"interval":null})"),
            (DeviceCodeResponse{"d", "u", "v", -3, std::nullopt}));
  EXPECT_EQ(parse_device_code_response(R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":1})"),
            (DeviceCodeResponse{"d", "u", "v", 1, std::nullopt}));
  // An array is read in field order. The interval here is the largest unsigned 64-bit value and
  // must arrive unchanged.
  EXPECT_EQ(parse_device_code_response(R"(["d","u","v",9,18446744073709551615])"),
            (DeviceCodeResponse{"d", "u", "v", 9, 18446744073709551615ull}));
  struct Case {
    const char* body;
    const char* message_part;
  };
  // The interval is unsigned, so -1 fails. It may be left out of an object but not of an array,
  // which needs all five elements. A repeated key is an error; the last value does not silently
  // win.
  const Case failures[] = {
      {R"({"device_code":"d","user_code":"u","verification_uri":"v"})", "missing field `expires_in`"},
      {R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":1,"interval":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"(["d","u","v",9])", "struct DeviceCodeResponse with 5 elements"},
      {R"("text")", "struct DeviceCodeResponse"},
      {R"({"device_code":"d","device_code":"e","user_code":"u","verification_uri":"v","expires_in":1})",
       "duplicate field `device_code`"},
  };
  for (const Case& c : failures) {
    try {
      parse_device_code_response(c.body);
      ADD_FAILURE() << "read: " << c.body;
    } catch (const core::json::ReadError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}

TEST(OAuthCallbacksManualInput, SendsNeverWaitAndFailOnceClosed) {
  asio::io_context io;
  OAuthCallbacks callbacks;
  callbacks.manual_input = make_manual_input_channel(io.get_executor());
  // `io` is never run, so a send that had to wait for a reader could not complete; all 1000 must
  // be taken at once.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(callbacks.manual_input->try_send(asio::error_code{}, "paste"));
  callbacks.manual_input->close();
  // Closing refuses new texts even though nobody has read the earlier ones.
  EXPECT_FALSE(callbacks.manual_input->try_send(asio::error_code{}, "late"));
}

}  // namespace
}  // namespace tamsu::runtime::oauth
