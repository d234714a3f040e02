/*
 * Pins the shared slash command table and the matcher that decides whether a submitted line is one
 * of its commands. The first test fixes names, order and argument flags; the second feeds texts to
 * the matcher, which accepts trailing words only for commands that take arguments.
 */
#include "tamsu/core/slash_commands.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tamsu::core::slash_commands::matches_shared_local_slash_submission;
using tamsu::core::slash_commands::SHARED_SLASH_COMMANDS;

TEST(SharedSlashCommands, TableHoldsTheRowsInOrder) {
  std::vector<std::string> names;
  for (const auto& row : SHARED_SLASH_COMMANDS) names.emplace_back(row.name);
  EXPECT_EQ(names, (std::vector<std::string>{"/settings", "/model",   "/export", "/import", "/copy",    "/name",
                                             "/session",  "/hotkeys", "/fork",   "/tree",   "/login",   "/logout",
                                             "/new",      "/compact", "/resume", "/reload", "/install", "/skill",
                                             "/update",   "/image",   "/help",   "/quit",   "/exit"}));
  int with_args = 0;
  for (const auto& row : SHARED_SLASH_COMMANDS) with_args += row.takes_args ? 1 : 0;
  // model, export, import, name, compact, install, skill, image
  EXPECT_EQ(with_args, 8);
  // Rows are addressed by position, so inserting a command earlier in the table shifts these: 16
  // is /install and 22 is /exit, the last of 23.
  EXPECT_EQ(SHARED_SLASH_COMMANDS[16].usage, "/install [-l|--local] <source>");
  EXPECT_EQ(SHARED_SLASH_COMMANDS[22].help, "Quit tamsu (alias for /quit)");
}

TEST(SharedSlashCommands, MatchesSubmissions) {
  struct Case {
    const char* text;
    bool expected;
  };
  // A command that takes arguments also matches bare, as /install does. /models fails because the
  // whole first word must equal a name, not merely begin with one.
  const Case cases[] = {
      {"/help", true},
      {"  /help  ", true},
      {"/help me", false},
      {"/new session", false},
      {"/model gpt-4o", true},
      {"/skill list", true},
      {"/install", true},
      {"/update", true},
      {"/models", false},
      {"/model\u3000x", true},  // ideographic space ends the word
      {"/help\u00a0now", false},
      {"help", false},
      {"", false},
      {"   ", false},
      {"/", false},
      {"/Help", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches_shared_local_slash_submission(c.text), c.expected) << c.text;
  }
}

}  // namespace
