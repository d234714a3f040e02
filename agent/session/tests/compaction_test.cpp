/*
 * Checks the planning and text side of compaction without a database: where a path is cut, which
 * rows a new summary covers, which files the tool calls touched, and how messages are written out
 * as plain text. Entries are turned into stored rows by `rows_of`, and budgets are computed from
 * those rows' own payload sizes, so the expected cuts hold even if the JSON form grows. The file,
 * path and text tests work on messages or strings directly.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "entry_builders.hpp"
#include "tamsu/session/compaction.hpp"
#include "tamsu/session/tokens.hpp"

namespace tamsu::session {
namespace {

using namespace testing;

// Fills the row from the entry alone; the payload is the entry's JSON text, which is what the size
// estimates measure.
EntryRow row_of(const SessionEntry& entry, std::int64_t seq) {
  EntryRow row;
  row.session_id = "s";
  row.seq = seq;
  row.entry_id = entry.base().id.str();
  if (entry.base().parent_id) row.parent_id = entry.base().parent_id->str();
  row.type = std::string(entry.tag());
  row.payload = to_json_text(entry);
  return row;
}

std::vector<EntryRef> rows_of(const std::vector<SessionEntry>& entries) {
  std::vector<EntryRef> rows;
  for (const auto& e : entries) {
    // The size is read before the push, so `seq` runs 1, 2, 3 in vector order.
    rows.push_back(std::make_shared<const StoredEntry>(row_of(e, static_cast<std::int64_t>(rows.size() + 1))));
  }
  return rows;
}

std::size_t payload_size(const EntryRef& row) { return row->payload_size(); }

core::settings::CompactionConfig keep(std::uint64_t tokens) {
  core::settings::CompactionConfig config;
  config.keep_recent_tokens = tokens;
  return config;
}

std::string big(char c) { return std::string(400, c); }  // ~100 tokens of payload text

TEST(FindCutPoint, MovesForwardPastToolResults) {
  auto rows = rows_of({
      user("u1", std::nullopt, big('a')),
      message("a1", std::nullopt, tool_call_msg("read", {{"path", "x"}})),
      message("t1", std::nullopt, tool_result_msg({text_block(big('b'))})),
      message("t2", std::nullopt, tool_result_msg({text_block(big('c'))})),
      message("a2", std::nullopt, assistant_msg("done")),
  });
  // Exactly the estimate of rows 4 and 3, so counting back from the end meets the budget at index
  // 3 and no earlier.
  std::uint64_t tail = tokens_for_bytes(payload_size(rows[4])) + tokens_for_bytes(payload_size(rows[3]));
  // The budget is reached at t2, a tool result: the cut moves on to a2.
  EXPECT_EQ(find_cut_point(rows, 0, rows.size(), tail), 4u);
  // Budget larger than everything: no cut.
  EXPECT_EQ(find_cut_point(rows, 0, rows.size(), 1'000'000), 0u);
  // Only tool results after the point reached: no cut.
  EXPECT_EQ(find_cut_point(rows, 0, 4, tokens_for_bytes(payload_size(rows[3]))), 0u);
  // Unreadable rows are passed over.
  EntryRow unreadable = rows[4]->row();
  // `{` is not a complete JSON text, so a2, the one row after the tool results where a cut could
  // land, cannot be read and the answer falls back to 0.
  unreadable.payload = "{";
  rows[4] = std::make_shared<const StoredEntry>(unreadable);
  EXPECT_EQ(find_cut_point(rows, 0, rows.size(), tail), 0u);
}

TEST(PrepareCompaction, PlansFromTheLatestCompaction) {
  // By index: u1 0, a1 1, u2 2, c1 3, u3 4, a3 5, u4 6, a4 7. c1 kept everything from u2 on, so
  // its summary stands for u1 and a1 only.
  std::vector<SessionEntry> entries = {
      user("u1", std::nullopt, big('a')), message("a1", std::nullopt, assistant_msg(big('b'))),
      user("u2", std::nullopt, big('c')), compaction("c1", std::nullopt, "earlier", "u2"),
      user("u3", std::nullopt, big('d')), message("a3", std::nullopt, assistant_msg(big('e'))),
      user("u4", std::nullopt, big('f')), message("a4", std::nullopt, assistant_msg(big('g'))),
  };
  auto rows = rows_of(entries);
  // A budget of rows 6 and 7 puts the cut at u4.
  std::uint64_t last_two = tokens_for_bytes(payload_size(rows[6])) + tokens_for_bytes(payload_size(rows[7]));
  auto plan = prepare_compaction(rows, keep(last_two));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->first_kept_entry_id, "u4");
  // The kept tail of the earlier compaction is summarised again, the compaction row included.
  ASSERT_EQ(plan->rows_to_summarize.size(), 4u);
  // The four are u2, c1, u3 and a3; u1 and a1 stay out because the summary `earlier` covers them.
  EXPECT_EQ(plan->rows_to_summarize.front()->row().entry_id, "u2");
  EXPECT_EQ(plan->kept_rows.size(), 2u);
  EXPECT_EQ(plan->previous_summary, "earlier");
  EXPECT_GT(plan->tokens_before, 0u);

  // Kept entry unknown: start right after the compaction.
  entries[3] = compaction("c1", std::nullopt, "earlier", "gone");
  plan = prepare_compaction(rows_of(entries), keep(last_two));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->rows_to_summarize.front()->row().entry_id, "u3");

  // Nothing to do: too little recent history, or a path ending in a compaction.
  EXPECT_FALSE(prepare_compaction(rows_of(entries), keep(1'000'000)));
  // With a budget of 1 token the recent history is long enough, so the refusal comes from the
  // compaction at the end of the path.
  entries.push_back(compaction("c2", std::nullopt, "now", "u4"));
  EXPECT_FALSE(prepare_compaction(rows_of(entries), keep(1)));
  EXPECT_FALSE(prepare_compaction({}, keep(1)));
}

TEST(FileOperations, ToolCallsAndShellRedirections) {
  std::vector<types::AgentMessage> messages = {
      tool_call_msg("read", {{"path", "src/a.cpp"}}),
      tool_call_msg("edit", {{"path", "src/a.cpp"}}),
      tool_call_msg("write", {{"path", "\"docs/b.md;\""}}),
      tool_call_msg("Read", {{"path", "ignored.txt"}}),
      tool_call_msg("bash", {{"command", "echo hi >out.txt && echo x >> second.txt"}}),
      tool_call_msg("bash", {{"command", "make | tee -a log.txt"}}),
      tool_call_msg("bash", {{"command", "ls -la"}}),
      tool_call_msg("bash", {{"command", "echo done > \"quoted.txt\"; ls"}}),
      tool_call_msg("bash", {{"command", "cat a > 'q$dollar.txt'"}}),
      tool_call_msg("bash", {{"command", "cat a > *.txt; curl x > http://h/p"}}),
      tool_call_msg("read", {{"path", 5}}),
  };
  auto ops = extract_file_operations(messages);
  // Tool names are matched with their case, so `Read` adds nothing, and neither does a path that
  // is a number. src/a.cpp is both read and edited and appears in both lists.
  EXPECT_EQ(ops.read_files, (std::vector<std::string>{"src/a.cpp"}));
  EXPECT_EQ(ops.modified_files, (std::vector<std::string>{"docs/b.md", "log.txt", "out.txt", "q$dollar.txt",
                                                          "quoted.txt", "second.txt", "src/a.cpp"}));
}

TEST(FileOperations, PathCleaning) {
  // Blanks, quote marks and trailing punctuation come off layer by layer: the spaces, then the
  // backticks, then the single quotes, then `;,;`.
  EXPECT_EQ(sanitize_file_operation_path("  `'a/b.txt;,;'` "), "a/b.txt");
  EXPECT_EQ(sanitize_file_operation_path("\"out.txt\";"), "out.txt");
  EXPECT_EQ(sanitize_file_operation_path("'a b.txt',"), "a b.txt");
  // These are refused whole rather than repaired: blank text, a leading dash, shell operators,
  // wildcards, a scheme, brackets and line breaks. A blank inside a name, as in `a b.txt` above,
  // is allowed.
  for (const char* bad : {"", "   ", "-rf", "&x", "a|b", "a*b", "x://y", "a(b)", "a\nb", "{x}", "a?b", "a<b"}) {
    EXPECT_EQ(sanitize_file_operation_path(bad), std::nullopt) << bad;
  }
  // The length limit is inclusive: 4096 bytes pass, 4097 do not.
  EXPECT_EQ(sanitize_file_operation_path(std::string(4096, 'a')), std::string(4096, 'a'));
  EXPECT_EQ(sanitize_file_operation_path(std::string(4097, 'a')), std::nullopt);
}

TEST(SerializeConversation, OneLinePerPart) {
  types::AssistantMessage mixed;
  mixed.content = {types::AssistantContent::Thinking{"hidden"}, types::AssistantContent::Text{"first"},
                   types::AssistantContent::Text{"second"},
                   types::AssistantContent::ToolCall{"c1", "read", {{"path", std::string(120, 'p')}, {"limit", 10}}},
                   types::AssistantContent::ToolCall{"c2", "ls", nlohmann::json::array({1, "a"})}};
  types::AssistantMessage thinking_only;
  thinking_only.content = {types::AssistantContent::Thinking{"only"}};
  types::BashExecutionMessage bash;
  bash.command = "ls";
  // One character over the limit of 2000, so the output is cut and marked.
  bash.output = std::string(2001, 'o');
  types::CustomMessage custom{"note", {text_block("n"), image_block()}, true, std::nullopt, 0};
  std::vector<types::AgentMessage> messages = {
      types::UserMessage{{text_block("hi"), image_block(), text_block("there")}, 0},
      mixed,
      thinking_only,
      tool_result_msg({text_block(std::string(2000, 'r')), image_block()}),
      bash,
      custom,
      types::BranchSummaryMessage{"went elsewhere", "e1", 0},
      types::CompactionSummaryMessage{"before", 5, 0},
  };
  // Parts of a user message are joined with nothing between them, and an image becomes `[image]`.
  std::string expected = "[User]: hi[image]there\n";
  // Thinking is left out, and the message that holds nothing else gives no line at all.
  expected += "[Assistant]: first\nsecond\n";
  // The 120-character path is cut to 100 inside its quotes. `limit` comes before `path` because
  // nlohmann::json keeps object keys sorted; arguments that are no object are written as JSON.
  expected += "[Assistant tool calls]: read(limit=10, path=\"" + std::string(100, 'p') + "\"); ls([1,\"a\"])\n";
  // A text of exactly 2000 characters is kept whole, and the image marker after it does not
  // trigger a cut.
  expected += "[Tool result]: " + std::string(2000, 'r') + "[image]\n";
  expected += "[Bash]: ls\n[Bash output]: " + std::string(2000, 'o') + "...(truncated)\n";
  expected += "[Custom/note]: n[image]\n";
  expected += "[Branch summary]: went elsewhere\n";
  expected += "[Previous summary]: before\n";
  EXPECT_EQ(serialize_conversation(messages), expected);
}

TEST(TruncateUtf8, CountsScalarValues) {
  // `ü` takes two bytes in UTF-8, so this is 4000 bytes but 2000 characters: it passes only if
  // characters are counted. One more `x` makes 2001 and is cut off.
  std::string umlauts;
  for (int i = 0; i < 2000; ++i) umlauts += "ü";
  EXPECT_EQ(truncate_serialized_output(umlauts), umlauts);
  EXPECT_EQ(truncate_serialized_output(umlauts + "x"), umlauts + "...(truncated)");
}

}  // namespace
}  // namespace tamsu::session
