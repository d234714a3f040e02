/*
 * These tests cover the summary of one session: its identity, model and mode, the message and
 * token totals, the cache rates and the credential in use. The totals are computed from the
 * entries stored in the database, which the tests write through the fixture. The credential comes
 * from the caller if one is passed and otherwise from the credential store that the base fixture
 * sets up. Values that cannot be known stay unset instead of becoming zero.
 */
#include "tamsu/runtime/session_info.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/credential_fixture.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/session/sqlite.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::runtime::session_info {
namespace {

using namespace core::types;
using tools::ToolExecutionPolicy;

// Builds an answer with given input and cache counts. Output is fixed at 10 tokens and cost at
// 0.5, so two answers add up to 20 tokens and 1.0.
AssistantMessage answer(std::uint64_t in, std::uint64_t read, std::uint64_t write, int tool_calls = 0) {
  AssistantMessage m;
  for (int i = 0; i < tool_calls; ++i) m.content.push_back(AssistantContent::ToolCall{"c", "read", {}});
  m.content.push_back(AssistantContent::Text{"done"});
  m.usage.input = in;
  m.usage.output = 10;
  m.usage.cache_read = read;
  m.usage.cache_write = write;
  m.usage.cost.total = 0.5;
  m.usage.cache_metrics_source = CacheMetricsSource::Official;
  return m;
}

// Adds a database holding session "s1" to the credential fixture. The base class is constructed
// first, so `root_` is ready when the database is opened in it.
class SessionInfoTest : public testing::CredentialTest {
 protected:
  SessionInfoTest() : conn_(session::open_db(root_.path() / "sessions.db")) {
    session::create_session_with_id(conn_, "s1", "/work");
  }
  // Without a parent the entry becomes a root. Naming an older entry as parent starts a new
  // branch, which the branch test relies on.
  void add(const std::string& id, std::optional<std::string> parent, AgentMessage message) {
    std::optional<session::EntryId> parent_id;
    if (parent) parent_id = session::EntryId(*parent);
    session::append_entry(
        conn_, "s1",
        session::SessionEntry::Message{session::EntryBase{session::EntryId(id), parent_id, {}}, std::move(message)});
  }
  // Leaving the credential out makes the summary look in the store, so the result then depends on
  // what the test has saved there.
  SessionInfoSummary collect(std::string_view provider = "openai",
                             std::optional<login::ResolvedProviderAuth> credential = std::nullopt) {
    return collect_session_info_summary(conn_, "s1", provider, "gpt-x", "high", ToolExecutionPolicy::Yolo,
                                        std::move(credential));
  }
  session::sqlite::Connection conn_;
};

TEST_F(SessionInfoTest, EmptySessionWithoutCredential) {
  const SessionInfoSummary s = collect();
  EXPECT_EQ(s.session_file, (root_.path() / "sessions.db").string());
  EXPECT_EQ(s.session_id, "s1");
  EXPECT_EQ(s.model, "openai/gpt-x");
  EXPECT_EQ(s.thinking, "high");
  EXPECT_EQ(s.execution_mode, ToolExecutionPolicy::Yolo);
  EXPECT_EQ(s.auth_source, "not configured");
  EXPECT_EQ(s.auth_method, "not configured");
  EXPECT_EQ(s.auth_account, std::nullopt);
  EXPECT_EQ(s.auth_authority, std::nullopt);
  EXPECT_EQ(s.copilot_cached_models, std::nullopt);
  EXPECT_EQ(s.metrics.total_messages, 0u);
  EXPECT_EQ(s.metrics.total_tokens, 0u);
  // With no tokens there is nothing to divide by, so both rates are unset; a rate of 0 would claim
  // that the cache was tried and missed.
  EXPECT_EQ(s.cache_read_hit_rate, std::nullopt);
  EXPECT_EQ(s.cache_utilization, std::nullopt);
  EXPECT_EQ(s.metrics.cache_source, std::nullopt);
  EXPECT_EQ(s.metrics.total_cost, 0.0);
}

TEST_F(SessionInfoTest, EveryBranchCountsAndRatesFollowTheSums) {
  add("u1", std::nullopt, UserMessage{});
  add("a1", "u1", answer(300, 100, 0, 2));
  add("t1", "a1", ToolResultMessage{});
  // A second answer to the first prompt: the first branch is abandoned but still counts.
  add("a2", "u1", answer(0, 0, 100));
  // Inserted with plain SQL because the payload is not valid JSON. Such a row is passed over: the
  // counts below come out as if it were not there.
  conn_.exec(
      "INSERT INTO entries (session_id, seq, entry_id, parent_id, type, timestamp, payload) "
      "VALUES ('s1', 99, 'bad', 'a2', 'message', '2026-01-01T00:00:00Z', 'not json')");

  const SessionInfoSummary s = collect();
  EXPECT_EQ(s.metrics.user_messages, 1u);
  EXPECT_EQ(s.metrics.assistant_messages, 2u);
  EXPECT_EQ(s.metrics.tool_calls, 2u);
  EXPECT_EQ(s.metrics.tool_results, 1u);
  // One user message, two answers and one tool result. The two tool calls are part of an answer
  // and do not count as messages.
  EXPECT_EQ(s.metrics.total_messages, 4u);
  EXPECT_EQ(s.metrics.input_tokens, 300u);
  EXPECT_EQ(s.metrics.output_tokens, 20u);
  EXPECT_EQ(s.metrics.cache_read_tokens, 100u);
  EXPECT_EQ(s.metrics.cache_write_tokens, 100u);
  // Input 300, output 20, cache reads 100 and cache writes 100.
  EXPECT_EQ(s.metrics.total_tokens, 520u);
  // Reads against input plus reads: 100 of 400. Cache writes are left out of this rate.
  EXPECT_EQ(s.cache_read_hit_rate, 25.0);
  // Here the writes are part of the base as well: 100 of 300 + 100 + 100, which makes 20 percent.
  EXPECT_EQ(s.cache_utilization, 20.0);
  EXPECT_EQ(s.metrics.cache_source, monitor::CacheSourceSummary::Official);
  EXPECT_DOUBLE_EQ(s.metrics.total_cost, 1.0);
}

// With no cache writes both rates have the same base, 100 of 400, and must agree.
TEST_F(SessionInfoTest, HitRateAndUtilizationWithoutWrites) {
  add("a1", std::nullopt, answer(300, 100, 0));
  const SessionInfoSummary s = collect();
  EXPECT_EQ(s.cache_read_hit_rate, 25.0);
  EXPECT_EQ(s.cache_utilization, 25.0);
}

TEST_F(SessionInfoTest, InMemoryStoreAndAFailedRead) {
  session::sqlite::Connection memory = session::open_memory();
  session::create_session_with_id(memory, "m", "/work");
  EXPECT_EQ(collect_session_info_summary(memory, "m", "openai", "x", "off", ToolExecutionPolicy::Shared, std::nullopt)
                .session_file,
            "in-memory");

  // A missing table is a failure of the whole read and is thrown to the caller, unlike a single
  // malformed row, which is skipped.
  conn_.exec("DROP TABLE entries");
  EXPECT_THROW(collect(), session::sqlite::Error);
}

TEST_F(SessionInfoTest, CredentialFieldsFromTheCallerOrTheStore) {
  login::ResolvedProviderAuth passed;
  passed.provider = "openai";
  passed.credential = "sk-passed";
  passed.account_id = "acct-1";
  passed.source = login::AuthSource::Environment;
  passed.method = login::ProviderAuthMethod::ApiKey;
  SessionInfoSummary s = collect("openai", passed);
  // The source and method are turned into words for display, not printed as the enum names.
  EXPECT_EQ(s.auth_source, "environment");
  EXPECT_EQ(s.auth_method, "API key");
  EXPECT_EQ(s.auth_account, "acct-1");
  // A login name takes precedence over the account id: the account was "acct-1" until this was set
  // and is "octo" afterwards, although the id is still there.
  passed.login = "octo";
  passed.domain = "example.com";
  s = collect("openai", passed);
  EXPECT_EQ(s.auth_account, "octo");
  EXPECT_EQ(s.auth_authority, "example.com");

  login::save_api_key("openai", "sk-stored");
  // No credential is passed this time, so the key saved just above is found in the store.
  s = collect("openai");
  EXPECT_EQ(s.auth_source, "tamsu auth.json");
  EXPECT_EQ(s.auth_method, "API key");
}

TEST_F(SessionInfoTest, CopilotDetailsOnlyForCopilot) {
  // One hour from now in milliseconds, 3,600 seconds times 1,000, so the saved tokens have not
  // expired while the test runs.
  const std::int64_t later =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() +
      3'600'000;
  login::save_oauth_state("github-copilot", "gho", "ghr", later,
                          {{"domain", "github.com"},
                           {"login", "octo"},
                           {"copilot_token", "cop-token"},
                           {"copilot_expires_at", later},
                           {"github_access_expires_at", 42},
                           {"copilot_models", {"gpt-4o", "o3"}},
                           {"copilot_api_base_url", remotes_.copilot_api.base_url()}});
  SessionInfoSummary s = collect("github-copilot");
  EXPECT_EQ(s.auth_source, "tamsu auth.json");
  EXPECT_EQ(s.auth_method, "OAuth");
  EXPECT_EQ(s.auth_account, "octo");
  EXPECT_EQ(s.auth_authority, "github.com");
  EXPECT_EQ(s.copilot_authority, "github.com");
  EXPECT_EQ(s.copilot_login, "octo");
  EXPECT_EQ(s.copilot_api, remotes_.copilot_api.base_url());
  EXPECT_EQ(s.copilot_cached_models, 2u);
  // The stored 42 is a moment long past, yet it is reported unchanged: the summary shows the time
  // and does not judge it.
  EXPECT_EQ(s.github_oauth_expires_at_ms, 42);
  EXPECT_EQ(s.copilot_runtime_expires_at_ms, later);

  // The Copilot login is still stored, so the empty fields below follow from the provider asked
  // about and not from missing data. Reusing `s` also shows that nothing is carried over from the
  // earlier summary.
  s = collect("openai");
  EXPECT_EQ(s.copilot_authority, std::nullopt);
  EXPECT_EQ(s.copilot_login, std::nullopt);
  EXPECT_EQ(s.copilot_api, std::nullopt);
  EXPECT_EQ(s.copilot_cached_models, std::nullopt);
  EXPECT_EQ(s.github_oauth_expires_at_ms, std::nullopt);
  EXPECT_EQ(s.copilot_runtime_expires_at_ms, std::nullopt);
}

}  // namespace
}  // namespace tamsu::runtime::session_info
