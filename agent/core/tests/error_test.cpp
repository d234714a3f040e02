/*
 * Pins down the error type's texts and the details it carries. Each error has a display text,
 * which what() repeats, and a debug text that names the variant and quotes its content. Variants
 * built from a plain string have no cause, while I/O and JSON errors expose the wrapped error as
 * theirs. IoError and json::ReadError convert implicitly to TamsuError, so they can be assigned
 * directly.
 */
#include "tamsu/core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "tamsu/core/json/reader.hpp"

namespace tamsu::core {
namespace {

TEST(TamsuError, DisplayTexts) {
  struct Case {
    TamsuError error;
    std::string display;
    std::string debug;
  };
  // The provider text stands without a prefix, unlike its neighbours. The plugin case shows the
  // difference in escaping: display keeps the quotes and the newline raw, debug writes them as \"
  // and \n.
  const Case cases[] = {
      {TamsuError::session("no leaf"), "Session error: no leaf", R"(Session("no leaf"))"},
      {TamsuError::entry_not_found("ab12cd34"), "Entry not found: ab12cd34", R"(EntryNotFound("ab12cd34"))"},
      {TamsuError::database("locked"), "Database error: locked", R"(Database("locked"))"},
      {TamsuError::provider("HTTP 429: slow down"), "HTTP 429: slow down", R"(Provider("HTTP 429: slow down"))"},
      {TamsuError::tool(""), "Tool error: ", R"(Tool(""))"},
      {TamsuError::plugin("say \"hi\"\n"), "Plugin error: say \"hi\"\n", R"(Plugin("say \"hi\"\n"))"},
      {TamsuError::config("bad"), "Config error: bad", R"(Config("bad"))"},
      {TamsuError::aborted(), "Aborted", "Aborted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_STREQ(c.error.what(), c.display.c_str());
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.cause(), nullptr) << c.display;
  }
}

TEST(TamsuError, KindFollowsVariantAndTextIsOwned) {
  std::string text = "Unknown tool: x";
  TamsuError e = TamsuError::tool(text);
  // Changing the source string afterwards shows that the error holds its own copy of the text.
  text.assign("changed");
  EXPECT_EQ(e.kind(), TamsuError::Kind::Tool);
  ASSERT_NE(e.text(), nullptr);
  EXPECT_EQ(*e.text(), "Unknown tool: x");
  EXPECT_TRUE(std::holds_alternative<TamsuError::Tool>(e.payload()));

  TamsuError copy = e;
  EXPECT_EQ(copy.display(), "Tool error: Unknown tool: x");
  EXPECT_EQ(TamsuError::aborted().kind(), TamsuError::Kind::Aborted);
  // Aborted carries no text, so text() gives null and callers have to check before dereferencing.
  EXPECT_EQ(TamsuError::aborted().text(), nullptr);
}

TEST(TamsuError, IoFromMissingFile) {
  // The parent directory does not exist either, so the lookup fails with ENOENT. The error_code
  // overload below reports this without throwing.
  auto missing = std::filesystem::temp_directory_path() / "tamsu-error-test-missing" / "nothing.txt";
  std::error_code ec;
  (void)std::filesystem::file_size(missing, ec);
  ASSERT_TRUE(ec);

  TamsuError e = IoError::from_error_code(ec);
  EXPECT_EQ(e.kind(), TamsuError::Kind::Io);
  EXPECT_EQ(e.display(), std::string("IO error: ") + std::strerror(ENOENT));
  ASSERT_NE(e.io_error(), nullptr);
  EXPECT_EQ(e.io_error()->kind(), IoError::Kind::NotFound);
  EXPECT_EQ(e.io_error()->raw_os_error(), ENOENT);
  // Compares addresses: the cause is the very IoError stored inside e, not a copy, so the pointer
  // is good only as long as e is.
  EXPECT_EQ(e.cause(), e.io_error());
  EXPECT_STREQ(e.cause()->what(), std::strerror(ENOENT));
  EXPECT_EQ(e.debug(), std::string("Io(Os { code: ") + std::to_string(ENOENT) + ", kind: NotFound, message: \"" +
                           std::strerror(ENOENT) + "\" })");
}

TEST(TamsuError, IoOfOurOwnAndFromErrno) {
  // An error built from a kind and a message has no OS code. Its debug text therefore takes the
  // Custom form instead of the Os form with a code.
  TamsuError own = TamsuError::io(IoError(IoError::Kind::Other, "background task failed"));
  EXPECT_EQ(own.display(), "IO error: background task failed");
  EXPECT_EQ(own.debug(), R"(Io(Custom { kind: Other, error: "background task failed" }))");
  EXPECT_EQ(own.io_error()->raw_os_error(), std::nullopt);

  EXPECT_EQ(IoError::from_errno(EACCES).kind(), IoError::Kind::PermissionDenied);
  EXPECT_EQ(IoError::from_errno(EISDIR).kind(), IoError::Kind::IsADirectory);
  // EDOM has no kind of its own here and falls back to Other.
  EXPECT_EQ(IoError::from_errno(EDOM).kind(), IoError::Kind::Other);
  // std::errc values belong to the generic category, so the mapping has to work for codes that did
  // not come from the OS directly.
  EXPECT_EQ(IoError::from_error_code(std::make_error_code(std::errc::file_exists)).kind(),
            IoError::Kind::AlreadyExists);
}

TEST(TamsuError, JsonCarriesReaderErrorAsCause) {
  try {
    // The object has only "b", so the required "input" is missing and the read throws. FAIL()
    // catches the case where it returns normally.
    json::read_struct(json::parse("{\n \"b\": 1}"), "Usage", {{"input", json::Required, [](const json::Value&) {}}});
    FAIL() << "read did not fail";
  } catch (const json::ReadError& read_error) {
    TamsuError e = read_error;
    EXPECT_EQ(e.kind(), TamsuError::Kind::Json);
    EXPECT_EQ(e.display(), std::string("JSON error: ") + read_error.what());
    // rfind with position 0 tests for a prefix. The display may go on after the message, whereas
    // message() below must match exactly.
    EXPECT_EQ(e.display().rfind("JSON error: missing field `input`", 0), 0u) << e.display();
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_STREQ(e.cause()->what(), read_error.what());
    EXPECT_EQ(e.json_error()->message(), "missing field `input`");
    // The expected prefix stops after "line: ", so the test does not depend on the reported
    // position.
    EXPECT_EQ(e.debug().rfind("Json(Error(\"missing field `input`\", line: ", 0), 0u) << e.debug();
  }
}

}  // namespace
}  // namespace tamsu::core
