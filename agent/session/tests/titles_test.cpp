/*
 * Checks the string rules behind session titles: deriving one from a prompt, cutting it to length,
 * and telling generated or empty-handed titles from real ones. The calls take plain values and
 * need no database. The groups lean on each other, since derived titles obey the same length limit
 * as truncate_session_title, and greetings or attachment lines that give no title also count as
 * legacy titles when found stored.
 */
#include <gtest/gtest.h>

#include "tamsu/session/titles.hpp"

namespace tamsu::session {
namespace {

TEST(DeriveSessionTitle, CasesFromPrompts) {
  struct Case {
    const char* prompt;
    std::optional<std::string> title;
  };
  // A nullopt title means that nothing usable was left. In the second case the command and
  // "please" go, and the first letter of the rest is raised. Ten words are cut to eight. A
  // greeting is dropped as a bare word, but "hello," with its comma stays. Paths and links vanish
  // from the middle of a sentence, while a lone "/" is kept. Some questions map to a fixed title
  // instead of their own words.
  const Case cases[] = {
      {"```\nfn main() {}\n```", std::nullopt},
      {"/review please fix the crash in src/main.rs", "Fix the crash in src/main.rs"},
      {"hello", std::nullopt},
      {"thanks!", std::nullopt},
      {"12345", std::nullopt},
      {"😀😀", std::nullopt},
      {"Which model are you?", "Model and identity"},
      {"one two three four five six seven eight nine ten", "One two three four five six seven eight"},
      {"hey hello please summarise the report", "Summarise the report"},
      {"hello, summarise the report", "Hello, summarise the report"},
      {"@bot @other look at ./src/a.cpp and https://x.io now", "Look at and now"},
      {"> quoted line\nreplying to: someone\nReal question here", "Real question here"},
      {"Quoted message: x\n\n  write tests  \n", "Write tests"},
      {"check [attachment: my file.png] please", "Check please"},
      {"[attachment:a.png] describe it", "Describe it"},
      {"attached report.pdf summarise it for me", "Summarise it for me"},
      {"attachment: a.png", std::nullopt},
      {"open C:\\Users\\x and D:/y then / stop", "Open and then / stop"},
      {"¿qué tal el día de hoy?", "¿qué tal el día de hoy"},
      {"模型 你是谁", "模型与身份"},
      {"Node process cpu is high, diagnose it", "Diagnose high Node CPU"},
  };
  for (const auto& c : cases) EXPECT_EQ(derive_session_title(c.prompt), c.title) << c.prompt;
}

TEST(TruncateSessionTitle, CountsGraphemeClusters) {
  std::string sixty(60, 'a');
  // The limit is 48 clusters including the ellipsis, so 47 letters remain. A text of exactly 48 is
  // left whole.
  EXPECT_EQ(truncate_session_title(sixty), std::string(47, 'a') + "…");
  std::string exact(48, 'b');
  EXPECT_EQ(truncate_session_title(exact), exact);
  // A flag is two code points and one cluster.
  std::string flags;
  // Each flag takes 8 bytes, so this is 384 bytes and 96 code points but still 48 clusters, and it
  // fits.
  for (int i = 0; i < 48; ++i) flags += "🇩🇪";
  EXPECT_EQ(truncate_session_title(flags), flags);
  // One more letter makes 49 clusters. The cut keeps 47 whole flags, 376 bytes, and doesn't split
  // one.
  EXPECT_EQ(truncate_session_title(flags + "x"), flags.substr(0, 47 * 8) + "…");
  EXPECT_EQ(derive_session_title(std::string(60, 'z')), "Z" + std::string(46, 'z') + "…");
}

TEST(TitleTests, AttachmentBoilerplateAndAttachmentTitles) {
  EXPECT_TRUE(is_attachment_boilerplate("Attachment: notes.txt"));
  EXPECT_TRUE(is_attachment_boilerplate("  attached a.png b.png "));
  // Five words follow "attached", too many for a bare list of files, so the text counts as a real
  // prompt.
  EXPECT_FALSE(is_attachment_boilerplate("attached notes.txt and four more words"));
  EXPECT_FALSE(is_attachment_boilerplate("attachedfile"));
  EXPECT_EQ(attachment_session_title(0, true), std::nullopt);
  EXPECT_EQ(attachment_session_title(1, true), "Image attachment");
  EXPECT_EQ(attachment_session_title(1, false), "File attachment");
  // From several attachments on, the title gives the count and no longer says whether they are
  // images.
  EXPECT_EQ(attachment_session_title(3, true), "3 attachments");
}

TEST(TitleTests, RawIdentifiers) {
  const std::string id = "abcd1234-0000-4000-8000-000000000000";
  EXPECT_TRUE(is_raw_session_identifier(" " + id + " ", id));
  // Any well-formed UUID counts, in upper case too, even when it isn't this session's id.
  EXPECT_TRUE(is_raw_session_identifier("0F8FAD5B-D9CB-469F-A165-70867728950E", id));
  // "Session" plus the start of the session's own id. This form is matched with its case, and one
  // differing character ("abce") is enough to fail.
  EXPECT_TRUE(is_raw_session_identifier("Session abcd", id));
  EXPECT_FALSE(is_raw_session_identifier("session abcd", id));
  EXPECT_FALSE(is_raw_session_identifier("Session abce", id));
  EXPECT_TRUE(is_raw_session_identifier("SESSION:whatever", id));
  // The start of the id on its own isn't enough without the word before it.
  EXPECT_FALSE(is_raw_session_identifier("abc", id));
  // The final G isn't a hex digit, so this is no UUID.
  EXPECT_FALSE(is_raw_session_identifier("0F8FAD5B-D9CB-469F-A165-70867728950G", id));
}

TEST(TitleTests, ExplicitPlaceholdersAndLowInformationSeeds) {
  EXPECT_TRUE(is_explicit_placeholder_session_title("NEW CHAT"));
  EXPECT_TRUE(is_explicit_placeholder_session_title("  untitled session "));
  EXPECT_TRUE(is_explicit_placeholder_session_title(""));
  // The whole title has to match; a placeholder followed by more text is a real title.
  EXPECT_FALSE(is_explicit_placeholder_session_title("new chat 2"));
  // Case, punctuation and surrounding blanks don't matter here, and a test word may carry a
  // number, joined or separate.
  for (const char* seed : {"Hello there!", "hello-there", "test2", "testreply15", "TestMessage 3", "你好吗？", "…",
                           "42", "  ok.  ", "Hi, how can I help?"}) {
    EXPECT_TRUE(is_low_information_session_seed(seed)) << seed;
  }
  // One further word, or letters joined to "test", turns the text into a real seed.
  for (const char* real : {"test reply x", "hello world", "testa1", "tests"}) {
    EXPECT_FALSE(is_low_information_session_seed(real)) << real;
  }
}

TEST(TitleTests, LegacyAndWeakTitles) {
  EXPECT_TRUE(is_known_legacy_auto_title("hello"));
  EXPECT_TRUE(is_known_legacy_auto_title("attachment: a.png"));
  EXPECT_TRUE(is_known_legacy_auto_title("Which model are you"));
  // The wording that derive_session_title gives for the model question isn't taken for a legacy
  // title, unlike the question itself.
  EXPECT_FALSE(is_known_legacy_auto_title(" model and identity "));
  EXPECT_FALSE(is_known_legacy_auto_title("Trip plan"));
  EXPECT_TRUE(is_placeholder_or_weak_legacy_title("New Fork", "s"));
  // The title is built from the first four characters of the id passed beside it, so it says
  // nothing about the content.
  EXPECT_TRUE(is_placeholder_or_weak_legacy_title("Session abcd", "abcdef"));
  EXPECT_FALSE(is_placeholder_or_weak_legacy_title("Trip plan", "s"));
}

TEST(SessionTitleSource, DatabaseTextsAndStrengths) {
  EXPECT_EQ(session_title_source_from_db("AUTO "), SessionTitleSource::Automatic);
  // The text must match as a whole, after trimming and case folding. Unknown or empty text reads
  // as Placeholder and isn't an error.
  EXPECT_EQ(session_title_source_from_db("autox"), SessionTitleSource::Placeholder);
  EXPECT_EQ(session_title_source_from_db(""), SessionTitleSource::Placeholder);
  EXPECT_EQ(session_title_source_from_db("manual"), SessionTitleSource::Manual);
  for (auto s : {SessionTitleSource::Placeholder, SessionTitleSource::Automatic, SessionTitleSource::Imported,
                 SessionTitleSource::External, SessionTitleSource::Legacy, SessionTitleSource::Manual}) {
    EXPECT_EQ(session_title_source_from_db(session_title_source_db_text(s)), s);
  }
  EXPECT_LT(session_title_source_strength(SessionTitleSource::Legacy),
            session_title_source_strength(SessionTitleSource::Imported));
  EXPECT_EQ(session_title_source_strength(SessionTitleSource::Manual), 4);
}

}  // namespace
}  // namespace tamsu::session
