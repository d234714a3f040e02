#include "tamsu/desktop/chat/message_route.hpp"

#include <gtest/gtest.h>

#include "chat/chat_runtime.hpp"

namespace tamsu::desktop::chat {
namespace {

DesktopChatMessageRoute read(std::string_view text) { return read_desktop_chat_message_route(core::json::parse(text)); }

TEST(MessageRoute, ReadsAnObjectOrFourValuesAndRefusesRepeatsAndOtherLengths) {
  // The unknown key "other" is skipped, and a key left out reads as nullopt just like the explicit
  // null of authProvider.
  EXPECT_EQ(read(R"({"model":"local/m1","authProvider":null,"thinking":"high","other":1})"),
            (DesktopChatMessageRoute{"local/m1", std::nullopt, std::nullopt, "high"}));
  EXPECT_EQ(read(R"(["m", "openai", "api_key", null])"), (DesktopChatMessageRoute{"m", "openai", "api_key", {}}));
  EXPECT_EQ(read("{}"), DesktopChatMessageRoute{});
  // An array must hold exactly four values, so three and five are both refused; a number is not
  // converted to a model name.
  for (const char* bad :
       {R"({"model":"a","model":"b"})", R"(["m","p","c"])", R"(["m","p","c","t","x"])", R"({"model":3})", R"("m")"}) {
    EXPECT_NE(test::error_of([&] { read(bad); }), "<none>") << bad;
  }
}

}  // namespace
}  // namespace tamsu::desktop::chat
