#pragma once
// The long conversation of the benchmarks: a generated session of 10,000
// entries (about 10 MB of payload: user prompts, assistant text and tool
// calls, tool results, one compaction) in a real database file, made once
// per program.

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tamsu/session/schema.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu_bench {

using namespace tamsu::session;
namespace types = tamsu::core::types;

inline constexpr int kEntries = 10'000;
inline constexpr const char* kSession = "bench-session";

inline std::string words(std::size_t bytes, int seed) {
  static const char* kWords[] = {"session", "entry", "context", "compaction", "tool", "result", "answer", "model",
                                 "the",     "of",    "and",     "ünïcode",    "path", "file",   "read",   "write"};
  std::string out;
  int i = seed;
  while (out.size() < bytes) {
    out += kWords[(i * 7 + 3) % 16];
    out += ' ';
    ++i;
  }
  return out;
}

inline EntryBase next_base(int n, std::optional<std::string>& leaf) {
  EntryBase b;
  b.id = EntryId("e" + std::to_string(n));
  if (leaf) b.parent_id = EntryId(*leaf);
  b.timestamp = tamsu::core::time::Instant{1'740'000'000 + n, static_cast<std::uint32_t>(n % 1000) * 1'000'000};
  leaf = b.id.str();
  return b;
}

// The bytes of text of the messages of the cycle below.
struct MessageSizes {
  std::size_t prompt = 500, thinking = 200, text = 300, result = 1400, answer = 700;
};

// The n-th message of the conversation, in a cycle of four: a user prompt,
// an assistant's thinking, text and read call, the read's result, an answer.
inline SessionEntry make_message(int n, std::optional<std::string>& leaf, const MessageSizes& sizes = {}) {
  EntryBase b = next_base(n, leaf);
  std::int64_t ms = b.timestamp.unix_millis();
  switch (n % 4) {
    case 0:
      return SessionEntry::Message{b, types::UserMessage{{types::ContentBlock::Text{words(sizes.prompt, n)}}, ms}};
    case 1: {
      types::AssistantMessage a;
      a.content = {
          types::AssistantContent::Thinking{words(sizes.thinking, n)},
          types::AssistantContent::Text{words(sizes.text, n)},
          types::AssistantContent::ToolCall{"call-" + std::to_string(n),
                                            "read",
                                            {{"path", "src/file" + std::to_string(n) + ".cpp"}, {"limit", 200}}}};
      a.provider = "anthropic";
      a.model = "claude-x";
      a.usage.input = 1000 + n;
      a.usage.output = 100;
      a.usage.total_tokens = 1100 + n;
      a.stop_reason = types::StopReason::ToolUse;
      a.timestamp = ms;
      return SessionEntry::Message{b, a};
    }
    case 2: {
      types::ToolResultMessage r;
      r.tool_call_id = "call-" + std::to_string(n - 1);
      r.tool_name = "read";
      r.content = {types::ContentBlock::Text{words(sizes.result, n)}};
      r.timestamp = ms;
      return SessionEntry::Message{b, r};
    }
    default: {
      types::AssistantMessage a;
      a.content = {types::AssistantContent::Text{words(sizes.answer, n)}};
      a.provider = "anthropic";
      a.model = "claude-x";
      a.usage.total_tokens = 5000 + n;
      a.timestamp = ms;
      return SessionEntry::Message{b, a};
    }
  }
}

// As make_message, but the middle entry of the benchmarks' session is a compaction.
inline SessionEntry make_entry(int n, std::optional<std::string>& leaf) {
  if (n != kEntries / 2) return make_message(n, leaf);
  EntryBase b = next_base(n, leaf);
  return SessionEntry::Compaction{b,
                                  words(3000, n),
                                  EntryId("e" + std::to_string(kEntries / 2 - 400)),
                                  180'000,
                                  nlohmann::json{{"readFiles", {"src/a.cpp"}}},
                                  false};
}

struct Fixture {
  std::filesystem::path dir;
  std::filesystem::path db;
  std::size_t payload_bytes = 0;
  int next = 0;
  std::optional<std::string> leaf;

  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tamsu-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    db = dir / "sessions.db";
    auto conn = open_db(db);
    create_session_with_id(conn, kSession, "/bench");
    conn.exec("BEGIN;");
    for (next = 0; next < kEntries; ++next) {
      SessionEntry entry = make_entry(next, leaf);
      payload_bytes += to_json_text(entry).size();
      append_entry(conn, kSession, entry);
    }
    conn.exec("COMMIT;");
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  SessionEntry another() { return make_entry(next++ | 0x100000 /* never the compaction */, leaf); }
};

inline Fixture& fixture() {
  static Fixture f;
  return f;
}

}  // namespace tamsu_bench
