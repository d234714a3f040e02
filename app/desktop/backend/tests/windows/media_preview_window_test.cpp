/*
 * Exercises the commands that open and reveal the media preview window, through a harness whose
 * fake app records the windows created and destroyed. Opening checks the form of the request id,
 * then that the payload names the same id; it closes an existing preview before creating a new
 * hidden one whose address carries the id. Revealing has to come after opening and succeeds only
 * for the id in the current window's address. The last test calls the theme and address helpers
 * directly.
 */
#include "tamsu/desktop/windows/media_preview_window.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_app.hpp"

namespace tamsu::desktop::windows {
namespace {

using desktop::testing::CommandHarness;
using desktop::testing::err;
using desktop::testing::ok;

CommandHarness media_preview_commands() { return CommandHarness(register_media_preview_commands); }

// The payload is parsed first so that it nests in the arguments as a JSON value, not as a quoted
// string. Text that is not valid JSON throws here, before the command runs.
std::string open_args(std::string_view id, std::string_view title, std::string_view payload) {
  return nlohmann::json{{"requestId", id}, {"title", title}, {"payload", nlohmann::json::parse(payload)}}.dump();
}

TEST(MediaPreviewWindow, OpensHiddenWithItsPayloadAndRevealsForItsRequestOnly) {
  auto h = media_preview_commands();
  EXPECT_EQ(h.invoke("desktop_open_media_preview_window",
                     open_args("req-1", "  Photo  ", R"({"requestId":"req-1","theme":"dark","items":[1]})")),
            ok("null"));
  ASSERT_EQ(h.app.created.size(), 1u);
  const auto& spec = h.app.created[0];
  EXPECT_EQ(spec.label, "media-preview");
  EXPECT_EQ(spec.url, "tamsu://localhost/index.html?mediaPreview=1&mediaPreviewRequest=req-1");
  EXPECT_EQ(spec.title, "Photo");
  EXPECT_EQ(spec.theme, shell::WindowTheme::Dark);
  EXPECT_EQ(spec.width, 1080);
  EXPECT_EQ(spec.height, 760);
  EXPECT_EQ(spec.min_width, 520);
  EXPECT_EQ(spec.min_height, 360);
  EXPECT_TRUE(spec.centered && spec.transparent);
  EXPECT_FALSE(spec.visible);
  // The keys come out sorted, items before requestId before theme, because nlohmann::json keeps
  // objects ordered by key and not by insertion.
  EXPECT_EQ(spec.initialization_script,
            R"(window.__TAMSU_ATTACHMENT_MEDIA_PAYLOAD__ = {"items":[1],"requestId":"req-1","theme":"dark"};)"
            R"(window.__TAMSU_ATTACHMENT_MEDIA_NATIVE_MATERIAL__ = true;)");

  // a second open replaces the window; the first id no longer reveals
  EXPECT_EQ(h.invoke("desktop_open_media_preview_window", open_args("req-2", "   ", R"({"requestId":"req-2"})")),
            ok("null"));
  EXPECT_EQ(h.app.destroyed, std::vector<std::string>{"media-preview"});
  EXPECT_EQ(h.app.windows().size(), 1u);
  // The title of three spaces trims to nothing, so the default title is used.
  EXPECT_EQ(h.app.created[1].title, "Tamsu Media");
  EXPECT_EQ(h.invoke("desktop_reveal_media_preview_window", R"({"requestId":"req-1"})"),
            err("Media preview request does not match the current window"));
  EXPECT_EQ(h.invoke("desktop_reveal_media_preview_window", R"({"requestId":"req-2"})"), ok("null"));
  auto* preview = h.app.fake_window("media-preview");
  // Only the matching reveal reached the window: the refused req-1 left no call behind.
  EXPECT_EQ(preview->calls, (std::vector<std::string>{"show", "focus"}));
  EXPECT_TRUE(preview->is_visible());
}

TEST(MediaPreviewWindow, Refusals) {
  auto h = media_preview_commands();
  EXPECT_EQ(h.invoke("desktop_reveal_media_preview_window", R"({"requestId":"req-1"})"),
            err("Media preview window is unavailable"));
  const std::string invalid = "Invalid media preview request";
  for (std::string_view id : {"", "a_b", "a b", "a/b", "é"}) {
    const auto id_json = nlohmann::json(std::string(id)).dump();
    EXPECT_EQ(h.invoke("desktop_reveal_media_preview_window", R"({"requestId":)" + id_json + "}"), err(invalid));
    // The payload id x would not match either, so this error shows that the id's own form is
    // checked first.
    EXPECT_EQ(h.invoke("desktop_open_media_preview_window", open_args(id, "t", R"({"requestId":"x"})")), err(invalid));
  }
  const std::string mismatch = "Media preview payload does not match its request";
  for (std::string_view payload : {R"({"requestId":12})", R"({"requestId":"13"})", R"(["12"])", R"({})"}) {
    EXPECT_EQ(h.invoke("desktop_open_media_preview_window", open_args("12", "t", payload)), err(mismatch)) << payload;
  }
  EXPECT_TRUE(h.app.created.empty());

  // Added without the open command, so the reveal below can match old only through the window's
  // address.
  h.app.add_window("media-preview", "tamsu://localhost/index.html?mediaPreview=1&mediaPreviewRequest=old");
  h.app.destroy_error = "the window cannot be closed";
  EXPECT_EQ(h.invoke("desktop_open_media_preview_window", open_args("new", "t", R"({"requestId":"new"})")),
            err("the window cannot be closed"));
  EXPECT_TRUE(h.app.created.empty());
  auto* old = h.app.fake_window("media-preview");
  old->errors["show"] = "cannot show";
  EXPECT_EQ(h.invoke("desktop_reveal_media_preview_window", R"({"requestId":"old"})"), err("cannot show"));
  // A failed show ends the reveal, so focus is not tried.
  EXPECT_EQ(old->calls, std::vector<std::string>{"show"});
}

TEST(MediaPreviewWindow, ThemeAndRequestInTheAddress) {
  EXPECT_EQ(media_preview_theme(nlohmann::json::parse(R"({"theme":"light"})")), shell::WindowTheme::Light);
  EXPECT_EQ(media_preview_theme(nlohmann::json::parse(R"({"theme":"Dark"})")), shell::WindowTheme::System);
  EXPECT_EQ(media_preview_theme(nlohmann::json::parse(R"({"theme":1})")), shell::WindowTheme::System);
  EXPECT_TRUE(url_names_request("tamsu://localhost/index.html?a=1&mediaPreviewRequest=ab-1#x", "ab-1"));
  // %50 decodes to P: parameter names are percent-decoded before they are compared.
  EXPECT_TRUE(url_names_request("tamsu://localhost/?media%50reviewRequest=ab-1", "ab-1"));
  // The value must match as a whole; ab-1 as a prefix of ab-12 is not enough.
  EXPECT_FALSE(url_names_request("tamsu://localhost/?mediaPreviewRequest=ab-12", "ab-1"));
  EXPECT_FALSE(url_names_request("tamsu://localhost/#mediaPreviewRequest=ab-1", "ab-1"));
}

}  // namespace
}  // namespace tamsu::desktop::windows
