/*
 * Checks how a link preview is drawn from a page's HTML and kept as JSON. The first cases call the
 * small steps directly: accepting a media type, decoding entities, and turning markup into one
 * line of plain text of limited length. The page cases push a whole HTML string through the
 * fixture, which resolves image links against a fixed page address, and show which tag wins and
 * what an unusable value leaves behind. The last case writes a record as JSON and reads it back,
 * along with records that must be refused.
 */
#include "tamsu/desktop/link_preview/metadata.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tamsu::desktop::link_preview {
namespace {

using tamsu::desktop::link_preview::decode_html_entities;
using tamsu::desktop::link_preview::DesktopLinkPreviewMetadata;
using tamsu::desktop::link_preview::link_preview_metadata;
using tamsu::desktop::link_preview::metadata_text;
using tamsu::desktop::link_preview::read_link_preview_metadata;
using tamsu::desktop::link_preview::supported_html_media_type;
using tamsu::desktop::link_preview::to_json_text;
using tamsu::tools::web::Url;

// Case, outer blanks and anything after ";" do not count, but the type itself must match whole:
// "text/html5" fails although it begins with "text/html".
TEST(LinkPreviewMetadataTest, HtmlMediaTypes) {
  struct Case {
    const char* value;
    bool html;
  } cases[] = {
      {"text/html", true},
      {"  TEXT/HTML ; charset=utf-8", true},
      {"Application/XHTML+XML", true},
      {"text/plain", false},
      {"", false},
      {"text/html5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(supported_html_media_type(c.value), c.html) << c.value;
}

// A reference that is not understood is copied byte for byte, so no text is lost. Names are
// case-sensitive ("&AMP;" stays), while the hex marker may be x or X and a plus sign may stand
// before the digits.
TEST(LinkPreviewMetadataTest, EntityReferences) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a &amp; b", "a & b"},
      {"&lt;&gt;&quot;&apos;&#39;", "<>\"''"},
      {"x&nbsp;y", "x y"},
      {"&#233;|&#xE9;|&#Xe9;|&#+233;|&#x+e9;", "\xc3\xa9|\xc3\xa9|\xc3\xa9|\xc3\xa9|\xc3\xa9"},
      {"&#x1F600;", "\xf0\x9f\x98\x80"},
      // Surrogates, values past U+10FFFF or 32 bits, and broken forms stay.
      {"&#xD800;&#x110000;&#4294967296;", "&#xD800;&#x110000;&#4294967296;"},
      {"&;&#;&#x;&#+;&AMP;&#12a;", "&;&#;&#x;&#+;&AMP;&#12a;"},
      {"AT&T", "AT&T"},
      // A stray "&" within reach of a reference swallows it as one unknown name.
      {"& then &amp;", "& then &amp;"},
      // Past 13 bytes the "&" is copied alone and the scan goes on after it.
      {"&abcdefghijkl&amp;", "&abcdefghijkl&"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_html_entities(c.in), c.out) << c.in;
}

TEST(LinkPreviewMetadataTest, MetadataText) {
  EXPECT_EQ(metadata_text("  Tom &amp;\n <b>Jerry</b>  show ", 200), "Tom & Jerry show");
  // Entities are decoded before tags are removed, so "&lt;i&gt;" becomes a tag and goes too. The
  // lone ">" is dropped as well, and the blanks around it merge into one.
  EXPECT_EQ(metadata_text("&lt;i&gt;escaped&lt;/i&gt; x > y", 200), "escaped x y");
  // A "<" that is never closed takes the rest of the text with it.
  EXPECT_EQ(metadata_text("kept <unclosed rest", 200), "kept");
  // U+3000 and U+0085 count as blanks, not just the ASCII ones. The literal is split because "b"
  // and "c" are hex digits and would otherwise be read as part of the escape before them.
  EXPECT_EQ(metadata_text("a\xe3\x80\x80"
                          "b\xc2\x85"
                          "c",
                          200),
            "a b c");
  // Text with nothing left after cleaning is nullopt, not an empty string.
  EXPECT_EQ(metadata_text(" \t<br> ", 200), std::nullopt);
  std::string long_text;
  for (int i = 0; i < 400; ++i) long_text += "\xc3\xa9";
  // The limit counts characters, not bytes: each one here takes two bytes in UTF-8, so 320 of them
  // make 640 bytes and the cut does not split a sequence.
  auto cut = metadata_text(long_text, 320);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, long_text.substr(0, 640));
}

class LinkPreviewPageTest : public ::testing::Test {
 protected:
  DesktopLinkPreviewMetadata read(const std::string& html) { return link_preview_metadata(html, page_); }
  // The last path segment matters to the image cases: "card.png" replaces "one" and becomes
  // /articles/card.png. The parse result is dereferenced unchecked, so this literal has to stay a
  // valid address.
  Url page_ = *Url::parse("https://example.com/articles/one");
};

// Of two og:title tags the first wins, but of two content attributes in one tag the last does. A
// property hides the name beside it, even one of no use here. A blank og:title gives way to the
// title element, while a blank og:description still blocks the later description. The "&amp;lt;b"
// row is decoded twice, once as an attribute and once as text, so its tags vanish and "Bold"
// remains.
TEST_F(LinkPreviewPageTest, MetaTagsAsTheScannerReadsThem) {
  struct Case {
    const char* html;
    std::optional<std::string> title;
    std::optional<std::string> description;
  } cases[] = {
      {R"(<META PROPERTY="OG:TITLE" CONTENT="Loud">)", "Loud", std::nullopt},
      {R"(<metadata name="description" content="no"><meta/name="description" content="yes">)", std::nullopt, "yes"},
      {R"(<meta property="og:title" content="first"><meta property="og:title" content="second">)", "first",
       std::nullopt},
      {R"(<meta property="og:title" content="one" content="two">)", "two", std::nullopt},
      {R"(<meta property="og:type" name="description" content="ignored">)", std::nullopt, std::nullopt},
      {R"(<meta name=description content=/path>)", std::nullopt, std::nullopt},
      {R"(<meta name='twitter:title' content='It&#39;s "here"'>)", "It's \"here\"", std::nullopt},
      {R"(<meta property="og:title" content="   "><title>  Tom &amp;  <b>Jerry</b>
         show </title>)",
       "Tom & Jerry show", std::nullopt},
      {R"(<meta property="og:title" content="&amp;lt;b&amp;gt;Bold&amp;lt;/b&amp;gt;">)", "Bold", std::nullopt},
      {R"(<meta property="og:description" content=" "><meta name="description" content="later">)", std::nullopt,
       std::nullopt},
      {R"(<meta content="x" property="og:description" <title>T</title>)", "T", "x"},
      {"<p>nothing here</p>", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = read(c.html);
    EXPECT_EQ(m.title, c.title) << c.html;
    EXPECT_EQ(m.description, c.description) << c.html;
  }
}

TEST_F(LinkPreviewPageTest, LimitsAndSiteName) {
  std::string description(400, 'd');
  std::string site(100, 's');
  auto m =
      read("<meta name=description content=\"" + description + "\"><meta property=og:site_name content=" + site + ">");
  // The texts are plain ASCII, so here characters and bytes agree: 400 are cut to 320, and the
  // site name's 100 to 80.
  EXPECT_EQ(m.description, description.substr(0, 320));
  EXPECT_EQ(m.site_name, site.substr(0, 80));
  // Reading a page yields the image's address at most; the image data stays unset.
  EXPECT_EQ(m.image_data_url, std::nullopt);
}

// The check applies to the resolved address, so a relative link passes by taking https from the
// page. Plain http, a private network address and a user name before the host each leave the image
// unset, without an error.
TEST_F(LinkPreviewPageTest, ImageUrlsResolveAgainstThePageAndMustBePublicHttps) {
  struct Case {
    const char* image;
    std::optional<std::string> url;
  } cases[] = {
      {" /images/card.png ", "https://example.com/images/card.png"},
      {"//cdn.example.org/card.png", "https://cdn.example.org/card.png"},
      {"card.png", "https://example.com/articles/card.png"},
      {"http://example.com/card.png", std::nullopt},
      {"https://10.0.0.5/card.png", std::nullopt},
      {"https://user@example.com/card.png", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(std::string("<meta property=\"og:image\" content=\"") + c.image + "\">").image_url, c.url)
        << c.image;
  }
  // twitter:image only stands in when og:image is missing.
  EXPECT_EQ(read(R"(<meta name="twitter:image" content="https://example.com/t.png">)").image_url,
            "https://example.com/t.png");
  // The og:image is present though its http link is refused, so the good twitter:image is not used
  // in its place.
  EXPECT_EQ(read(R"(<meta property="og:image" content="http://x.test/a.png">)"
                 R"(<meta name="twitter:image" content="https://example.com/t.png">)")
                .image_url,
            std::nullopt);
}

TEST(LinkPreviewRecordTest, WritesAllKeysAndReadsLeniently) {
  DesktopLinkPreviewMetadata m{.title = "T", .image_data_url = "data:image/jpeg;base64,AA=="};
  // Unset fields are written as null instead of being left out.
  EXPECT_EQ(
      to_json_text(m),
      R"({"title":"T","description":null,"imageUrl":null,"imageDataUrl":"data:image/jpeg;base64,AA==","siteName":null})");
  EXPECT_EQ(read_link_preview_metadata(to_json_text(m)), m);
  EXPECT_EQ(read_link_preview_metadata("{}"), DesktopLinkPreviewMetadata{});
  // Unknown keys are skipped whatever their value, and null reads the same as a missing key.
  EXPECT_EQ(read_link_preview_metadata(R"({"title":"a","other":[1],"siteName":null})"),
            DesktopLinkPreviewMetadata{.title = "a"});
  // One bad field refuses the whole record: a repeated key does not let the last value win, and a
  // number is not turned into text.
  EXPECT_EQ(read_link_preview_metadata(R"({"title":"a","title":"b"})"), std::nullopt);
  EXPECT_EQ(read_link_preview_metadata(R"({"title":5})"), std::nullopt);
  EXPECT_EQ(read_link_preview_metadata("not json"), std::nullopt);
}

}  // namespace
}  // namespace tamsu::desktop::link_preview
