// What node may send and how long it may take: the line bound, the nesting
// limit, and time limits that hold whatever node does.

#include <future>
#include <thread>

#include <gmock/gmock.h>

#include "host_fixture.hpp"
#include "tamsu/hooks/event.hpp"
#include "tamsu/testing/process_state.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::plugin_host::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Outcome {
  bool finished = false;
  std::exception_ptr error;
  std::optional<json> value;
  Clock::duration took{};
};

class BoundsTest : public HostTest {
 protected:
  // Runs `op` until it ends or `cap` passes. Unlike run(), this does not wait
  // for the host's writer, which a node that stops reading keeps busy.
  template <class T>
  Outcome run_capped(asio::awaitable<T> op, Clock::duration cap = 10s) {
    io_.restart();
    auto result = asio::co_spawn(io_, std::move(op), asio::use_future);
    Outcome out;
    auto start = Clock::now();
    while (result.wait_for(0s) != std::future_status::ready && Clock::now() - start < cap) {
      io_.run_one_for(10ms);
      if (io_.stopped()) io_.restart();
    }
    out.took = Clock::now() - start;
    if (result.wait_for(0s) != std::future_status::ready) return out;
    out.finished = true;
    try {
      if constexpr (std::is_void_v<T>) {
        result.get();
      } else {
        out.value = json(result.get());
      }
    } catch (...) {
      out.error = std::current_exception();
    }
    return out;
  }

  Outcome tool(PluginHost& host, const std::string& name, json args = json::object()) {
    auto op = host.execute_tool(name, name, std::move(args));
    return run_capped(std::move(op));
  }

  // Drops the host and lets its writer see the closed pipe.
  void close(PluginHost& host) {
    host = PluginHost();
    io_.restart();
    io_.run_for(2s);
  }

  static std::string error_text(const Outcome& o) {
    if (!o.error) return "";
    try {
      std::rethrow_exception(o.error);
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  static std::optional<PluginHostError::Kind> error_kind(const Outcome& o) {
    if (!o.error) return std::nullopt;
    try {
      std::rethrow_exception(o.error);
    } catch (const PluginHostError& e) {
      return e.kind();
    } catch (...) {
      return std::nullopt;
    }
  }
};

// Whether an input event gets an answer.
asio::awaitable<bool> answers(PluginHost& host, PluginContext context) {
  hooks::Event event{hooks::Event::Input{"hi", "interactive"}};
  auto answer = co_await host.send_event_with_context(event, context);
  co_return answer.has_value();
}

// Writes to standard output without end and without a line feed, each piece
// once the last is out.
constexpr const char* kEndless =
    "const piece = 'x'.repeat(8192); const pump = () => process.stdout.write(piece, pump); pump();";

TEST_F(BoundsTest, AnEndlessLineEndsTheHostWithAProtocolError) {
  PluginHostLimits limits;
  limits.max_line_bytes = 64 * 1024;
  limits.startup_message = 3s;
  limits.tool_response = 3s;
  const std::string expected = "plugin protocol error: message line longer than 64 KiB";

  // While loading: the module's load never ends, so nothing else is sent.
  auto pid_file = dir_ / "pid";
  auto loading = write("loading.mjs", "import fs from 'fs';\nfs.writeFileSync(" + json(pid_file.string()).dump() +
                                          ", String(process.pid));\n" + kEndless + "\nawait new Promise(() => {});\n");
  try {
    start({loading}, limits);
    ADD_FAILURE() << "started";
  } catch (const PluginHostError& e) {
    EXPECT_EQ(e.kind(), PluginHostError::Kind::Protocol);
    EXPECT_EQ(e.what(), expected);
  }
  EXPECT_FALSE(tamsu::testing::process_alive(std::stoi("0" + tamsu::testing::read_text(pid_file))));

  // Answering a call; a line under the bound is fine.
  auto plugin = write("p.js", std::string(R"(
    module.exports = (api) => {
      api.registerTool({ name: 'long', description: '', parameters: {}, execute: () => ({ text: 'y'.repeat(60000) }) });
      api.registerTool({ name: 'endless', description: '', parameters: {}, execute: () => {
        )") + kEndless + R"(
        return new Promise(() => {});
      } });
    };)");
  auto host = start({plugin}, limits);
  auto long_line = tool(host, "long");
  ASSERT_TRUE(long_line.value) << error_text(long_line);
  EXPECT_EQ(long_line.value->at("text").get<std::string>().size(), 60000u);

  auto endless = tool(host, "endless");
  ASSERT_TRUE(endless.finished);
  EXPECT_EQ(error_kind(endless), PluginHostError::Kind::Protocol);
  EXPECT_EQ(error_text(endless), expected);
  EXPECT_FALSE(tamsu::testing::process_alive(host.pid()));
  EXPECT_TRUE(logged("error Plugin host sent a line longer than 64 KiB; the host was ended"));
  // The ended host fails at once.
  auto after = tool(host, "long");
  ASSERT_TRUE(after.finished);
  EXPECT_THAT(error_kind(after), ::testing::AnyOf(PluginHostError::Kind::ProcessExited, PluginHostError::Kind::Io));
  EXPECT_LT(after.took, 2s);
  close(host);
}

TEST_F(BoundsTest, AMessageNestedTooDeeplyFailsTheExchangeAndTheHostGoesOn) {
  auto plugin = write("p.js", R"(
    const deep = '['.repeat(300000) + ']'.repeat(300000);
    const deepLine = () => process.stdout.write(
        '{"jsonrpc":"2.0","method":"ui_request","params":{"id":"u","method":"notify","message":' + deep + '}}\n');
    const nested = (n) => JSON.parse('['.repeat(n) + ']'.repeat(n));
    module.exports = (api) => {
      api.registerTool({ name: 'raw', description: '', parameters: {}, execute: () => { deepLine(); return 'late'; } });
      api.registerTool({ name: 'deep', description: '', parameters: {}, execute: () => nested(200) });
      api.registerTool({ name: 'fine', description: '', parameters: {}, execute: () => ({ v: nested(100) }) });
      api.registerTool({ name: 'echo', description: '', parameters: {}, execute: (id, p) => p });
      api.on('input', () => { deepLine(); return { text: 'never read' }; });
    };)");
  auto host = start({plugin});
  const std::string expected = "plugin protocol error: message nested 128 levels deep or more";
  for (const char* name : {"raw", "deep"}) {
    SCOPED_TRACE(name);
    auto deep = tool(host, name);
    ASSERT_TRUE(deep.finished);
    EXPECT_EQ(error_kind(deep), PluginHostError::Kind::Protocol);
    EXPECT_EQ(error_text(deep), expected);
    auto echo = tool(host, "echo", {{"n", 1}});
    EXPECT_EQ(echo.value, (json{{"n", 1}})) << error_text(echo);
  }
  auto fine = tool(host, "fine");
  ASSERT_TRUE(fine.value) << error_text(fine);

  auto answered = run_capped(answers(host, PluginContext{}));
  EXPECT_EQ(answered.value, json(false));
  EXPECT_TRUE(logged("warning Event exchange with the plugin host failed: " + expected));
  close(host);
}

TEST_F(BoundsTest, EveryExchangeEndsWithinItsLimitWhateverNodeDoes) {
  constexpr auto kLimit = 100ms;
  // Slack for a loaded machine; a write or read outside the limit waits for good.
  constexpr auto kSlack = 1500ms;
  const std::string notification = R"({"jsonrpc":"2.0","method":"noise"})";
  const std::string dialog =
      R"({"jsonrpc":"2.0","method":"ui_request","params":{"id":"u","method":"confirm","title":"t"}})";
  // Each write waits for the last, so node sends as fast as it is read.
  auto flood = [](const std::string& line) {
    return "const pump = () => process.stdout.write(" + json(line + "\n").dump() +
           ", pump); pump(); return new Promise(() => {});";
  };
  struct Case {
    const char* tool;
    std::string body;  // the tool's execute body; each case's behaviour goes on in the next
    bool busy;         // node answers nothing else either
  };
  const std::vector<Case> cases = {
      {"notes", flood(notification), false},
      {"dialogs", flood(dialog), false},
      {"busy", "for (;;) {}", true},
  };
  std::string plugin = "module.exports = (api) => {\n";
  for (const auto& c : cases) {
    plugin += "  api.registerTool({ name: '" + std::string(c.tool) +
              "', description: '', parameters: {}, execute: () => { " + c.body + " } });\n";
  }
  plugin += "  api.registerCommand('cmd', { description: '', handler: () => 'x' });\n};";
  PluginHostLimits limits;
  limits.tool_response = kLimit;
  limits.event_response = kLimit;
  limits.command_response = kLimit;
  auto host = start({write("p.js", plugin)}, limits);
  // More than a pipe holds, so writing it needs node to read.
  const std::string big(256 * 1024, 'b');
  PluginContext context;
  context.session_entries = {std::make_shared<const std::string>(json{{"pad", big}}.dump())};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    auto expect_timeout = [&](const Outcome& o, const char* what) {
      SCOPED_TRACE(what);
      ASSERT_TRUE(o.finished) << "still running";
      EXPECT_EQ(error_kind(o), PluginHostError::Kind::Timeout) << error_text(o);
      EXPECT_GE(o.took, kLimit - 10ms);
      EXPECT_LT(o.took, kLimit + kSlack);
    };
    expect_timeout(tool(host, c.tool), "the call that sets node off");
    expect_timeout(tool(host, c.tool, {{"pad", big}}), "a call whose request does not fit the pipe");
    auto command_op = host.execute_command_with_context("cmd", big, context);
    auto command = run_capped(std::move(command_op));
    if (c.busy) {
      expect_timeout(command, "a command");
    } else {
      // Answered, or timed out behind the flood.
      ASSERT_TRUE(command.finished);
      EXPECT_LT(command.took, kLimit + kSlack);
    }
    auto sent = run_capped(answers(host, context));
    ASSERT_TRUE(sent.finished) << "event still running";
    if (c.busy) {
      EXPECT_EQ(sent.value, json(false));
    }
    EXPECT_LT(sent.took, kLimit + kSlack);
  }
  close(host);
}

}  // namespace
}  // namespace tamsu::plugin_host::testing
