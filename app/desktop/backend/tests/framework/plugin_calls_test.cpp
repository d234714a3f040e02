// The framework operations as the interface calls them: the window grant,
// the HTTP facility against real servers on 127.0.0.1 with the scope checked
// on every hop, events between windows, new windows and the start links.
#include "tamsu/desktop/framework/plugin_calls.hpp"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_app.hpp"
#include "tamsu/core/text/base64.hpp"
#include "tamsu/desktop/updater/minisign.hpp"
#include "tamsu/testing/fake_http_server.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "updater/release_fixture.hpp"

namespace tamsu::desktop::framework {
namespace {

using nlohmann::json;
using tamsu::testing::FakeHttpServer;
using tamsu::testing::FakeResponse;
using ::testing::HasSubstr;

// Events to one window, start links, and windows without operations.
class FakeFramework final : public FrameworkHost {
 public:
  // Keeps its own copies, since the label and event are views that need not outlive the call, and
  // answers true as if the window had taken the event.
  bool emit_to(std::string_view label, std::string_view event, const json& payload) override {
    targeted.push_back({std::string(label), std::string(event), payload});
    return true;
  }
  std::vector<std::string> start_links() const override { return links; }
  // The result carries the refusal as text and leaves the output argument untouched, so an
  // operation handed to this host fails with a sentence that names it.
  shell::WindowResult operate(std::string_view, std::string_view op, const json&, json&) override {
    return std::string(op) + " is not available on this desktop";
  }
  struct Targeted {
    std::string label, event;
    json payload;
  };
  // Kept in order of sending: the updater tests read the second entry as the chunk and the last
  // one as the end of the download.
  std::vector<Targeted> targeted;
  std::vector<std::string> links;
};

// Runs each operation through the same door as a page: a command name, JSON arguments and the
// calling window's label go in, and one outcome comes back over the fake main loop. The two HTTP
// servers give the scope an inside and an outside, and a test may replace `calls_` to use other
// release settings.
class PluginCallsTest : public ::testing::Test {
 protected:
  PluginCallsTest() {
    config_ = app_config::desktop_config();
    // The first server is in scope as a whole, the second only at /allowed, so a refusal of its
    // /elsewhere comes from the scope and not from an unreachable server.
    config_.http_scope = {server_.base_url(), other_.base_url() + "/allowed"};
    // Built here and not in an initializer list because the scope needs the servers' ports first.
    calls_.emplace(config_, app_, framework_);
    app_.add_window("main", "tamsu://localhost/");
  }

  // Sends one command and runs the fake main loop until its answer is in. The slot is shared with
  // the reply because an answer may still arrive after this function has given up waiting.
  shell::CommandOutcome call(const std::string& name, const json& args, const std::string& label = "main") {
    auto slot = std::make_shared<std::optional<shell::CommandOutcome>>();
    shell::CommandReply reply(name, app_.main, [slot](shell::CommandOutcome o) { *slot = std::move(o); });
    // The trip through text turns the test's nlohmann value into the project's own JSON type.
    calls_->invoke(name, core::json::parse(args.dump()), label, std::move(reply));
    // A command that does not answer within the loop's limit becomes a failed outcome with a text
    // of its own, so the test fails on a comparison and does not hang.
    if (!app_.main.run_until([&] { return slot->has_value(); })) return {false, "<no answer>"};
    return **slot;
  }

  // A failed outcome is reported with its text and becomes null, which lets the test go on to its
  // other checks.
  json value(const shell::CommandOutcome& o) {
    EXPECT_TRUE(o.ok) << o.body;
    return o.ok ? json::parse(o.body) : json(nullptr);
  }

  // Turns standard base64 into the unpadded URL form that the project's decoder takes: "+/8="
  // becomes "-_8", which decodes to the two bytes FB FF.
  static std::string decoded(const json& piece) {
    std::string t = piece["data"].get<std::string>();
    for (char& c : t) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!t.empty() && t.back() == '=') t.pop_back();
    return *core::text::decode_base64url(t);
  }

  // The body's pieces after `first` until the last, and how many calls they took.
  std::pair<std::string, int> rest_of_body(const json& rid, json first = nullptr) {
    // A piece that came with the head adds its bytes here but is not counted as a call; null means
    // that nothing has been read yet.
    std::string body = first.is_null() ? "" : decoded(first);
    int calls = 0;
    // With no piece in hand there is no `done` to look at, so one read is made in any case. The
    // limit of 100 ends the loop if the last piece is never announced.
    while (calls < 100 && (first.is_null() || !first["done"].get<bool>())) {
      first = value(call("plugin:http|fetch_read_body", {{"rid", rid}}));
      body += decoded(first);
      ++calls;
    }
    return {body, calls};
  }

  // fetch, send and every body piece: the head and the whole body.
  std::pair<json, std::string> fetch(const json& request) {
    const auto rid = value(call("plugin:http|fetch", request));
    // The answer to the send carries an id of its own, and the body is read under that one, not
    // under the id that `fetch` gave.
    const json head = value(call("plugin:http|fetch_send", {{"rid", rid}}));
    return {head, rest_of_body(head["rid"]).first};
  }

  // A call whose answer comes later, in `slot`.
  std::shared_ptr<std::optional<shell::CommandOutcome>> start(const std::string& name, const json& args) {
    // Returns without running the main loop, so the test can act while the request is under way;
    // it must then run `app_.main` itself for the slot to fill.
    auto slot = std::make_shared<std::optional<shell::CommandOutcome>>();
    shell::CommandReply reply(name, app_.main, [slot](shell::CommandOutcome o) { *slot = o; });
    calls_->invoke(name, core::json::parse(args.dump()), "main", std::move(reply));
    return slot;
  }

  FakeHttpServer server_;
  FakeHttpServer other_;
  app_config::Config config_;
  desktop::testing::FakeApp app_;
  FakeFramework framework_;
  // Declared last so that it is destroyed first, while the app, the framework host and the servers
  // it works with still exist.
  std::optional<PluginCalls> calls_;
};

// An operation that is not granted and a window that has no grant get the same refusal, which
// names the whole command. A granted operation that this desktop lacks gets a different one, which
// names the operation without its plugin.
TEST_F(PluginCallsTest, TheGrantComesFirst) {
  EXPECT_EQ(call("plugin:fs|read_file", {{"path", "/etc/passwd"}}),
            (shell::CommandOutcome{false, "plugin:fs|read_file not allowed by ACL"}));
  // The next check makes the same call from "main" and succeeds, so the label alone decides.
  EXPECT_EQ(call("plugin:app|version", json::object(), "stranger"),
            (shell::CommandOutcome{false, "plugin:app|version not allowed by ACL"}));
  // An outcome's body is JSON text, which is why the version keeps its quotes.
  EXPECT_EQ(call("plugin:app|version", json::object()), (shell::CommandOutcome{true, "\"0.0.2-beta.3\""}));
  EXPECT_EQ(call("plugin:tray|new", json::object()),
            (shell::CommandOutcome{false, "new is not available on this desktop"}));
  EXPECT_EQ(call("plugin:window|set_size", {{"width", 10}, {"height", 10}}),
            (shell::CommandOutcome{false, "set_size is not available on this desktop"}));  // the fake window has none
  // Worked out from the configuration alone, without a window or a host to ask.
  const auto unavailable = unavailable_operations(config_);
  EXPECT_THAT(unavailable, ::testing::Contains("tray|new"));
  EXPECT_THAT(unavailable, ::testing::Not(::testing::Contains("updater|download")));
  EXPECT_THAT(unavailable, ::testing::Not(::testing::Contains("updater|check")));
  EXPECT_THAT(unavailable, ::testing::Not(::testing::Contains("http|fetch")));
}

TEST_F(PluginCallsTest, FetchesInsideTheScopeAndStreamsTheBody) {
  // 600 KiB is more than one 256 KiB piece holds, so the body has to be put together from several
  // reads.
  const std::string big(600 * 1024, 'x');
  server_.enqueue(FakeResponse::text(201, big).with_header("X-Echo", "1"));
  // The request's body travels as base64, like the pieces of the answer, and the headers as name
  // and value pairs, a form that can hold a name twice.
  const auto [head, body] = fetch({{"method", "POST"},
                                   {"url", server_.url("/v1/cloud/thing?q=1")},
                                   {"headers", json::array({json::array({"authorization", "Bearer secret"})})},
                                   {"body", core::text::encode_base64("{\"a\":1}")}});
  EXPECT_EQ(head["status"], 201);
  // Header names come back in lower case: the server sent X-Echo.
  EXPECT_THAT(head["headers"].dump(), HasSubstr("[\"x-echo\",\"1\"]"));
  EXPECT_EQ(body, big);
  const auto seen = server_.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/cloud/thing?q=1");
  EXPECT_EQ(seen.header("authorization"), "Bearer secret");
  EXPECT_EQ(seen.body, "{\"a\":1}");
  // Reading the last piece releases the request; the page makes no call to close it.
  EXPECT_EQ(calls_->http().open_requests(), 0u);
}

TEST_F(PluginCallsTest, RefusesAddressesOutsideTheScopeOnEveryHop) {
  for (const std::string& url :
       {other_.url("/elsewhere"), std::string("http://localhost:") + std::to_string(server_.port())}) {
    EXPECT_EQ(call("plugin:http|fetch", {{"url", url}}),
              (shell::CommandOutcome{false, "url not allowed on the configured scope: " + url}));
  }
  // The first address is allowed, so `fetch` gives an id; the refusal can come only from the send,
  // once the redirect is known.
  server_.enqueue(FakeResponse::text(302, "").with_header("Location", other_.url("/elsewhere")));
  const auto rid = value(call("plugin:http|fetch", {{"url", server_.url("/start")}}));
  EXPECT_EQ(call("plugin:http|fetch_send", {{"rid", rid}}),
            (shell::CommandOutcome{false, "url not allowed on the configured scope: " + other_.url("/elsewhere")}));
  // The scope is checked before the hop is made, so the other server saw nothing.
  EXPECT_EQ(other_.request_count(), 0u);

  // A hop inside the scope is followed; the bearer stays with its origin.
  server_.enqueue(FakeResponse::text(307, "").with_header("Location", other_.url("/allowed")));
  other_.enqueue(FakeResponse::text(200, "moved"));
  const auto [head, body] = fetch(
      {{"url", server_.url("/start")}, {"headers", json::array({json::array({"Authorization", "Bearer secret"})})}});
  EXPECT_EQ(body, "moved");
  // The head names the address that answered, not the one that was asked for.
  EXPECT_EQ(head["url"], other_.url("/allowed"));
  // Both servers share a host and differ in port, which is enough to make another origin.
  EXPECT_EQ(other_.requests().at(0).header("authorization"), std::nullopt);
}

TEST_F(PluginCallsTest, CancelEndsARequestThatHangs) {
  FakeResponse stall;
  // The server takes the request and sends no head, so the send stays open until something ends
  // it.
  stall.stall_before_head = true;
  server_.enqueue(stall);
  const auto rid = value(call("plugin:http|fetch", {{"url", server_.url("/slow")}}));
  // `call` would wait here for an answer that the stalled server does not give.
  auto slot = start("plugin:http|fetch_send", {{"rid", rid}});
  // Makes sure that the cancel meets a request already at the server, not one that has yet to
  // leave.
  ASSERT_TRUE(server_.wait_for_requests(1, std::chrono::seconds(2)));
  const auto started = std::chrono::steady_clock::now();
  // The cancel has its own answer; the cancelled send answers separately, through its slot.
  EXPECT_TRUE(call("plugin:http|fetch_cancel", {{"rid", rid}}).ok);
  ASSERT_TRUE(app_.main.run_until([&] { return slot->has_value(); }, std::chrono::seconds(2)));
  // An end within a second is the cancel's doing, not that of the two-second wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(**slot, (shell::CommandOutcome{false, "The request was cancelled"}));
}

// One call sends the request and answers its head with the body, read to its
// end or to 256 KiB however the server spaces its parts; the rest comes in
// pieces of that size. A body that breaks off is said in the answer.
TEST_F(PluginCallsTest, OneCallAnswersTheHeadWithTheBody) {
  // The small body arrives in six parts of 500 bytes and must still come as one piece; the big one
  // has to be cut at 256 KiB although its parts are 32 KiB.
  const std::string small(3000, 's'), big(600 * 1024, 'b');
  FakeResponse spaced = FakeResponse::json(200, "");
  spaced.body = tamsu::testing::split_every(small, 500, std::chrono::milliseconds(5));
  spaced.framing = tamsu::testing::Framing::Chunked;
  server_.enqueue(spaced);
  FakeResponse large = FakeResponse::text(200, "");
  large.body = tamsu::testing::split_every(big, 32 * 1024, std::chrono::milliseconds(1));
  server_.enqueue(large);
  FakeResponse broken = FakeResponse::text(200, "half");
  broken.ending = tamsu::testing::Ending::CloseMidBody;
  server_.enqueue(broken);

  const json head = value(call("plugin:http|fetch", {{"url", server_.url("/a")}, {"send", true}}));
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(head["body"]["done"], true);
  EXPECT_EQ(decoded(head["body"]), small);
  // A body that is complete in the first answer leaves nothing to read, so the request is already
  // released.
  EXPECT_EQ(calls_->http().open_requests(), 0u);

  const json first = value(call("plugin:http|fetch", {{"url", server_.url("/b")}, {"send", true}}));
  EXPECT_EQ(first["body"]["done"], false);
  // The piece that came with the head goes in as the start, so the count covers the remaining 344
  // KiB alone.
  const auto [body, calls] = rest_of_body(first["rid"], first["body"]);
  EXPECT_EQ(body, big);
  EXPECT_EQ(calls, 2);  // 256 KiB, then the last 88
  EXPECT_EQ(calls_->http().open_requests(), 0u);

  // The call succeeds because the head did arrive; the break is told in the `body` part, where the
  // page would look for the data.
  const json cut = value(call("plugin:http|fetch", {{"url", server_.url("/c")}, {"send", true}}));
  EXPECT_EQ(cut["status"], 200);
  EXPECT_THAT(cut["body"].value("error", ""), HasSubstr("error reading the response body"));
  // A broken body releases its request just as a complete one does.
  EXPECT_EQ(calls_->http().open_requests(), 0u);
}

// A request sent in one call is cancelled by the key the page opened it
// under, before its answer names its id; a key is the request's while open.
TEST_F(PluginCallsTest, TheKeyCancelsARequestBeforeItsAnswer) {
  FakeResponse stall;
  stall.stall_before_head = true;
  server_.enqueue(stall);
  auto slot = start("plugin:http|fetch", {{"url", server_.url("/slow")}, {"send", true}, {"key", "k-1"}});
  ASSERT_TRUE(server_.wait_for_requests(1, std::chrono::seconds(2)));
  // The key belongs to the stalled request, so a second one is turned away and the first goes on
  // undisturbed.
  EXPECT_EQ(call("plugin:http|fetch", {{"url", server_.url("/again")}, {"key", "k-1"}}),
            (shell::CommandOutcome{false, "fetch key is already in use"}));
  // A number, an empty string and a string of 65 characters: the wrong type, too short and too
  // long.
  for (const json& key : {json(7), json(""), json(std::string(65, 'k'))})
    EXPECT_EQ(call("plugin:http|fetch", {{"url", server_.url("/again")}, {"key", key}}),
              (shell::CommandOutcome{false, "fetch has an invalid key"}));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(call("plugin:http|fetch_cancel", {{"key", "k-1"}}).ok);
  ASSERT_TRUE(app_.main.run_until([&] { return slot->has_value(); }, std::chrono::seconds(2)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(**slot, (shell::CommandOutcome{false, "The request was cancelled"}));
  EXPECT_EQ(calls_->http().open_requests(), 0u);
  // The cancelled request gave its key back. Without `send` the new request is only opened, so no
  // answer is queued for it.
  EXPECT_TRUE(call("plugin:http|fetch", {{"url", server_.url("/again")}, {"key", "k-1"}}).ok);
}

TEST_F(PluginCallsTest, EventsWindowsAndLinks) {
  EXPECT_TRUE(
      call("plugin:event|emit", {{"event", "tamsu://call-window-ready"}, {"payload", {{"requestId", "r"}}}}).ok);
  EXPECT_TRUE(
      call("plugin:event|emit_to", {{"target", "call"}, {"event", "tamsu://call-window-state"}, {"payload", 1}}).ok);
  // The refused event leaves no trace: the counts below find the one event to everyone and the one
  // to a named window.
  EXPECT_FALSE(call("plugin:event|emit", {{"event", "digest-calendar-changed"}}).ok);
  ASSERT_EQ(app_.events.size(), 1u);
  EXPECT_EQ(app_.events[0].first, "tamsu://call-window-ready");
  ASSERT_EQ(framework_.targeted.size(), 1u);
  EXPECT_EQ(framework_.targeted[0].label, "call");

  EXPECT_TRUE(
      call("plugin:webview|create_webview_window",
           {{"options", {{"label", "call"}, {"url", "index.html?callWindow=1&callWindowRequest=r1"}, {"width", 960}}}})
          .ok);
  ASSERT_EQ(app_.created.size(), 1u);
  // The page gives a relative address, which is resolved against the app's own origin.
  EXPECT_EQ(app_.created[0].url, "tamsu://localhost/index.html?callWindow=1&callWindowRequest=r1");
  EXPECT_EQ(app_.created[0].width, 960);
  // This request and the next are each wrong in one thing, first the label and then the address,
  // so each rule is seen to refuse by itself.
  EXPECT_FALSE(
      call("plugin:webview|create_webview_window", {{"options", {{"label", "evil"}, {"url", "index.html"}}}}).ok);
  EXPECT_FALSE(
      call("plugin:webview|create_webview_window", {{"options", {{"label", "call"}, {"url", "https://evil.example/"}}}})
          .ok);
  // The two refused requests have left no window behind.
  EXPECT_EQ(value(call("plugin:window|get_all_windows", json::object())), json({"main", "call"}));

  // No links are answered as null, not as an empty list.
  EXPECT_EQ(value(call("plugin:deep-link|get_current", json::object())), nullptr);
  // Set after `calls_` was built, so the links are asked for at each call.
  framework_.links = {"tamsu://group-invite/tamsu_gi_x"};
  EXPECT_EQ(value(call("plugin:deep-link|get_current", json::object())), json({"tamsu://group-invite/tamsu_gi_x"}));
}

// A build that names no release service refuses the page's check with the
// updater's own sentence, asking nothing.
TEST_F(PluginCallsTest, ABuildWithoutAReleaseServiceRefusesTheCheck) {
  calls_.emplace(config_, app_, framework_, updater::ReleaseSettings{"", config_.update_public_key});
  // Asked twice to show that the first refusal leaves nothing behind that changes the second.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(call("plugin:updater|check", json::object()),
              (shell::CommandOutcome{false, "This build names no release service."}));
  EXPECT_TRUE(server_.requests().empty());
}

// The update facility as the page calls it: the check's answer, the
// download's events to the calling window under the update's id, the answer
// of the install, and the id released.
TEST_F(PluginCallsTest, TheUpdaterAnswersTheCallingWindow) {
  tamsu::testing::TempDir dir;
  app_.executable_path = updater::fixture::make_install(dir.path());
  calls_.emplace(
      config_, app_, framework_,
      updater::ReleaseSettings{server_.url("/updates/{{target}}/{{current_version}}"), config_.update_public_key});
  // An answer of 204 means that there is no newer release, which the page gets as null.
  server_.enqueue(FakeResponse::text(204, ""));
  EXPECT_EQ(value(call("plugin:updater|check", json::object())), nullptr);

  // A well-formed signature by a key this build does not know.
  const std::string sig_file = "untrusted comment: x\n" + core::text::encode_base64("ED" + std::string(72, 'k')) +
                               "\ntrusted comment: t\n" + core::text::encode_base64(std::string(64, 's')) + "\n";
  // The manifest carries the whole signature text encoded once more. Inside it, "ED" and 72 bytes
  // make the 74 that minisign expects: 2 for the algorithm, 8 for the key id and 64 for the
  // signature.
  server_.enqueue(FakeResponse::json(200, json{{"version", "0.0.3"},
                                               {"notes", "Fixes."},
                                               {"url", server_.url("/p.tar")},
                                               {"signature", core::text::encode_base64(sig_file)}}
                                              .dump()));
  const json found = value(call("plugin:updater|check", json::object()));
  // The id is compared with itself because its value is not fixed. The release's `notes` become
  // `body`, and the date it leaves out becomes null.
  EXPECT_EQ(found, (json{{"rid", found["rid"]},
                         {"currentVersion", "0.0.2-beta.3"},
                         {"version", "0.0.3"},
                         {"body", "Fixes."},
                         {"date", nullptr}}));
  // Both placeholders of the address are filled in, with the platform and the running version.
  EXPECT_EQ(server_.requests().at(0).path, "/updates/linux/0.0.2-beta.3");
  // An id that no check has given is refused before anything is fetched, so the package can be
  // queued afterwards.
  EXPECT_EQ(call("plugin:updater|download_and_install", {{"rid", found["rid"].get<int>() + 1}}),
            (shell::CommandOutcome{false, updater::kNoCheckedUpdate}));

  server_.enqueue(FakeResponse::text(200, "package"));
  // The signature is judged once the package is in, so the download's three events are sent
  // although the answer is a refusal.
  EXPECT_EQ(call("plugin:updater|download_and_install", {{"rid", found["rid"]}}),
            (shell::CommandOutcome{false, std::string(updater::minisign::kOtherKey)}));
  ASSERT_EQ(framework_.targeted.size(), 3u);
  for (const auto& sent : framework_.targeted) {
    EXPECT_EQ(sent.label, "main");
    EXPECT_EQ(sent.event, kUpdateDownloadEvent);
    EXPECT_EQ(sent.payload["rid"], found["rid"]);
  }
  // The seven bytes of "package" arrive as a single chunk, between the event that opens the
  // download and the one that ends it.
  EXPECT_EQ(framework_.targeted[1].payload["data"]["chunkLength"], 7);

  EXPECT_EQ(call("plugin:resources|close", {{"rid", found["rid"]}}), (shell::CommandOutcome{true, "null"}));
  // A closed id gets the same answer as one that was never given.
  EXPECT_EQ(call("plugin:updater|download_and_install", {{"rid", found["rid"]}}),
            (shell::CommandOutcome{false, updater::kNoCheckedUpdate}));
}

// The two-step form: "download" answers the staged package's id after its
// events, "install" takes both ids, and nothing is swapped in before it.
TEST_F(PluginCallsTest, TheUpdaterDownloadsThenInstalls) {
  tamsu::testing::TempDir dir;
  app_.executable_path = updater::fixture::make_install(dir.path());
  // A real key pair: its public half goes into the release settings below, so this package passes
  // the check that the other test fails.
  const updater::fixture::KeyPair key(dir.path() / "keys");
  const std::string package = updater::fixture::package_of("#!/bin/sh\necho new\n");
  // Signing works on a file, so the package is written out before the manifest is put together.
  tamsu::testing::write_text(dir.path() / "keys/p.tar", package);
  calls_.emplace(config_, app_, framework_,
                 updater::ReleaseSettings{server_.url("/updates/{{target}}/{{current_version}}"), key.public_key});
  server_.enqueue(FakeResponse::json(200, json{{"version", "0.0.3"},
                                               {"url", server_.url("/p.tar")},
                                               {"signature", key.sign(dir.path() / "keys/p.tar", "0.0.3")}}
                                              .dump()));
  const json found = value(call("plugin:updater|check", json::object()));
  // A checked update is not enough to install; the package has to be downloaded first.
  EXPECT_EQ(call("plugin:updater|install", {{"updateRid", found["rid"]}}),
            (shell::CommandOutcome{false, updater::kNoDownloadedUpdate}));

  server_.enqueue(FakeResponse::text(200, package));
  const json package_rid = value(call("plugin:updater|download", {{"rid", found["rid"]}}));
  ASSERT_TRUE(package_rid.is_number_unsigned());
  ASSERT_FALSE(framework_.targeted.empty());
  EXPECT_EQ(framework_.targeted.back().payload, (json{{"event", "Finished"}, {"rid", found["rid"]}}));
  // The download only stages the package, so the installed program is still the old one.
  EXPECT_EQ(tamsu::testing::read_text(app_.executable_path), "#!/bin/sh\necho old\n");

  EXPECT_EQ(call("plugin:updater|install", {{"updateRid", found["rid"]}, {"bytesRid", package_rid}}),
            (shell::CommandOutcome{true, "null"}));
  EXPECT_EQ(tamsu::testing::read_text(app_.executable_path), "#!/bin/sh\necho new\n");
}

}  // namespace
}  // namespace tamsu::desktop::framework
