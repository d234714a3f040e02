/*
 * Checks how metrics records are written as JSON lines, read back, appended to a file and looked
 * up by session. The tests start from `full_record`, change the few fields that matter to them,
 * and work in a temporary folder of their own when they need files. Together they fix the file's
 * rules: one whole record per line, damaged lines skipped, the last matching record wins.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tamsu/core/error.hpp"
#include "tamsu/monitor/record.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::monitor {
namespace {

namespace fs = std::filesystem;

using ::tamsu::testing::read_text;
using ::tamsu::testing::TempDir;

// The values are chosen for their written form and do not follow from one another. The estimated
// token fields stay unset, so a record from here also covers optional fields that are written as
// null.
RequestCacheMetrics full_record(std::string session = "s1") {
  RequestCacheMetrics r;
  r.request_id = "0b9a6f4e-1111-4222-8333-444455556666";
  r.session_id = std::move(session);
  r.provider = "anthropic";
  // The quote and the line break must be escaped, or the record would not stay on one line.
  r.model = "claude \"x\"\n";
  r.turn_index = 3;
  r.context_epoch = 1;
  r.stable_prefix_hash = std::string(64, 'a');
  r.stable_prefix_bytes = 10;
  r.full_request_hash = std::string(64, 'b');
  r.provider_messages_hash = std::string(64, 'c');
  r.tool_defs_hash = std::string(64, 'd');
  r.system_prompt_hash = std::string(64, 'e');
  r.previous_request_hash = std::string(64, 'f');
  r.first_divergence_byte = 5;
  r.first_divergence_token_estimate = 2;
  r.reused_prefix_bytes_estimate = 5;
  r.reused_prefix_tokens_estimate = 2;
  r.prompt_bytes = 100;
  r.message_count = 4;
  r.tool_count = 2;
  r.cache_metrics_source = CacheMetricsSource::Official;
  r.provider_cache_read_tokens = 300;
  r.provider_cache_write_tokens = 0;
  r.cache_read_tokens = 300;
  r.input_tokens = 0;
  r.output_tokens = 7;
  r.prompt_token_total = 300;
  r.cache_read_hit_rate_pct = 100.0;
  r.cache_effective_utilization_pct = 62.5;
  r.warm_request = true;
  r.request_started_at_ms = 1700000000000;
  r.first_stream_event_at_ms = 1700000000100;
  r.first_text_delta_at_ms = 1700000000200;
  r.finished_at_ms = 1700000000900;
  r.ttft_ms = 200;
  r.total_latency_ms = 900;
  r.tool_wait_ms = 12;
  r.system_prompt_mutated = true;
  return r;
}

TEST(RequestCacheMetricsJson, WritesEveryKeyInOrderAndReadsBack) {
  RequestCacheMetrics r = full_record();
  std::string line = to_json_line(r);
  // `rfind` with position 0 can match only at the start, so this checks that the line begins with
  // these keys in this order.
  EXPECT_EQ(
      line.rfind(R"({"request_id":"0b9a6f4e-1111-4222-8333-444455556666","session_id":"s1","provider":"anthropic",)"
                 R"("model":"claude \"x\"\n","turn_index":3,"context_epoch":1,)",
                 0),
      0u);
  EXPECT_NE(line.find(R"("cache_read_hit_rate_pct":100.0,"cache_effective_utilization_pct":62.5,)"), std::string::npos);
  // An unset field is written as null instead of being left out.
  EXPECT_NE(line.find(R"("estimated_cache_read_tokens":null,)"), std::string::npos);
  const std::string end = R"("context_rewritten":false,"request_rewritten":false})";
  EXPECT_EQ(line.substr(line.size() - end.size()), end);
  // The number of keys in a record; a field added to the format has to raise it.
  EXPECT_EQ(nlohmann::json::parse(line).size(), 45u);
  EXPECT_EQ(parse_request_cache_metrics(line), r);

  // A record with almost nothing set must survive the round trip too.
  RequestCacheMetrics empty;
  empty.request_id = "r";
  std::string bare = to_json_line(empty);
  EXPECT_NE(bare.find(R"("previous_request_hash":null,"first_divergence_byte":null,)"), std::string::npos);
  EXPECT_NE(bare.find(R"("cache_read_hit_rate_pct":null,)"), std::string::npos);
  EXPECT_EQ(parse_request_cache_metrics(bare), empty);
}

TEST(RequestCacheMetricsJson, ReadsLenientlyButNeedsTheRequiredFields) {
  nlohmann::json v = nlohmann::json::parse(to_json_line(full_record()));
  // Unknown keys are ignored, and a missing optional key reads as unset.
  v["an_unknown_key"] = 1;
  v.erase("ttft_ms");
  v["cache_read_hit_rate_pct"] = 100;                                // a whole number for an f64 field
  RequestCacheMetrics read = parse_request_cache_metrics(v.dump());  // keys come sorted: another order
  EXPECT_FALSE(read.ttft_ms);
  EXPECT_EQ(read.cache_read_hit_rate_pct, 100.0);

  // Each change is made to a fresh copy, so one case can't hide another. Only ReadError counts as
  // a refusal; another exception escapes and fails the test.
  auto fails = [&](const std::function<void(nlohmann::json&)>& change) {
    nlohmann::json copy = nlohmann::json::parse(to_json_line(full_record()));
    change(copy);
    try {
      parse_request_cache_metrics(copy.dump());
    } catch (const core::json::ReadError&) {
      return true;
    }
    return false;
  };
  EXPECT_TRUE(fails([](auto& j) { j.erase("request_id"); }));
  // A negative or fractional number is refused for a whole-number field, neither wrapped nor
  // rounded.
  EXPECT_TRUE(fails([](auto& j) { j["turn_index"] = -1; }));
  EXPECT_TRUE(fails([](auto& j) { j["turn_index"] = 1.5; }));
  EXPECT_TRUE(fails([](auto& j) { j["prompt_bytes"] = "100"; }));
  EXPECT_TRUE(fails([](auto& j) { j["cache_metrics_source"] = "guessed"; }));
  EXPECT_FALSE(fails([](auto& j) { j["cache_metrics_source"] = "estimated"; }));
  std::string twice = to_json_line(full_record());
  // Position 1 is just after the opening brace, so "model" now occurs twice. This is done on the
  // text because a JSON object in memory can't hold one key twice.
  twice.insert(1, R"("model":"again",)");
  EXPECT_THROW(parse_request_cache_metrics(twice), core::json::ReadError);
}

TEST(MetricsFile, AppendsLinesAndFindsTheLatestOfASession) {
  TempDir dir;
  // Neither folder exists yet, so the first append has to create both.
  fs::path path = dir / "deep/folder/request-metrics.jsonl";
  EXPECT_FALSE(latest_request_metrics_for_session(path, "A")) << "no file, no record, no error";

  // The record of B lies between the two of A, and `turn_index` tells those two apart. A lookup
  // that returned the first match, or simply the last line for B, would fail.
  RequestCacheMetrics a1 = full_record("A"), b = full_record("B"), a2 = full_record("A");
  a1.turn_index = 1;
  a2.turn_index = 2;
  append_request_metrics_jsonl(path, a1);
  append_request_metrics_jsonl(path, b);
  append_request_metrics_jsonl(path, a2);
  std::string content = read_text(path);
  EXPECT_EQ(content, to_json_line(a1) + "\n" + to_json_line(b) + "\n" + to_json_line(a2) + "\n");

  EXPECT_EQ(latest_request_metrics_for_session(path, "A"), a2);
  EXPECT_EQ(latest_request_metrics_for_session(path, "B"), b);
  EXPECT_FALSE(latest_request_metrics_for_session(path, "C"));
}

// The records name the user's sessions and models: a new file and its
// folders are the owner's only; an existing file keeps its mode.
TEST(MetricsFile, NewFilesAndFoldersAreTheOwnersOnlyAndExistingOnesKeepTheirMode) {
  TempDir dir;
  ::tamsu::testing::ScopedUmask umask(022);
  fs::path path = dir / "root/request-metrics.jsonl";
  append_request_metrics_jsonl(path, full_record("A"));
  // A umask of 022 removes no read right from group or others, so modes 0600 and 0700 must come
  // from the append code itself.
  EXPECT_EQ(::tamsu::testing::mode_of(path), 0600u);
  EXPECT_EQ(::tamsu::testing::mode_of(dir / "root"), 0700u);

  ::chmod(path.c_str(), 0640);
  append_request_metrics_jsonl(path, full_record("B"));
  // The append must not tighten a mode that was set on the file earlier.
  EXPECT_EQ(::tamsu::testing::mode_of(path), 0640u);
  EXPECT_TRUE(latest_request_metrics_for_session(path, "B"));
}

TEST(MetricsFile, SkipsDamagedLines) {
  TempDir dir;
  fs::path path = dir / "request-metrics.jsonl";
  RequestCacheMetrics good = full_record("A");
  RequestCacheMetrics later = full_record("A");
  later.turn_index = 9;
  // The first 80 bytes end in the middle of the record, so this is not valid JSON.
  std::string torn = to_json_line(good).substr(0, 80);
  nlohmann::json no_id = nlohmann::json::parse(to_json_line(good));
  no_id.erase("request_id");
  // Between two good records stand a cut one, an empty line, bytes that aren't UTF-8 and a record
  // without its required id. The first good line also ends in a carriage return. The temporary
  // stream closes at the end of the statement, so everything is on disk before the lookup.
  std::ofstream(path, std::ios::binary) << to_json_line(good) << "\r\n"
                                        << torn << "\n"
                                        << "\n"
                                        << "caf\xE9 is not UTF-8\n"
                                        << no_id.dump() << "\n"
                                        << to_json_line(later) << "\n"
                                        << torn;  // a partial last line
  EXPECT_EQ(latest_request_metrics_for_session(path, "A"), later);

  // A torn line that the next append continues is skipped as one joined line.
  append_request_metrics_jsonl(path, full_record("B"));
  EXPECT_EQ(latest_request_metrics_for_session(path, "A"), later);
  EXPECT_FALSE(latest_request_metrics_for_session(path, "B"));
  // The joined line ended with a line break, so this record starts on a line of its own and is
  // found.
  append_request_metrics_jsonl(path, full_record("B"));
  EXPECT_TRUE(latest_request_metrics_for_session(path, "B"));
}

TEST(MetricsFile, ConcurrentAppendsKeepEveryLineWhole) {
  TempDir dir;
  fs::path path = dir / "request-metrics.jsonl";
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run. The
    // path is shared by reference, which holds because all threads are joined before it goes away.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        RequestCacheMetrics r = full_record("S" + std::to_string(t));
        r.turn_index = static_cast<std::uint32_t>(i);
        append_request_metrics_jsonl(path, r);
      }
    });
  }
  for (auto& w : writers) w.join();
  std::istringstream lines(read_text(path));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    // Two appends mixed into each other would leave a line that doesn't parse.
    EXPECT_NO_THROW(parse_request_cache_metrics(line));
    ++count;
  }
  // 8 threads with 50 records each.
  EXPECT_EQ(count, 400);
  for (int t = 0; t < 8; ++t) {
    // A thread appends its own records in order, so the last one of its session has turn 49,
    // however the threads interleave.
    EXPECT_EQ(latest_request_metrics_for_session(path, "S" + std::to_string(t))->turn_index, 49u);
  }
}

TEST(MetricsFile, ReportsFailures) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  // "file" is a regular file, so no folder can be created beneath it.
  EXPECT_THROW(append_request_metrics_jsonl(dir / "file/sub/request-metrics.jsonl", full_record()), core::TamsuError);
  fs::create_directories(dir / "folder.jsonl");
  // A path that exists but is a folder is an error, unlike a missing file, which just gives no
  // record.
  EXPECT_THROW(latest_request_metrics_for_session(dir / "folder.jsonl", "A"), core::TamsuError);
}

}  // namespace
}  // namespace tamsu::monitor
