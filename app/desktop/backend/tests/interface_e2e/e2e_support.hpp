// Shared pieces of the interface's end-to-end tests: the node fakes of the
// cloud and of the model server (started once per test program), page-script
// waits and a flow that types and clicks through WebDriver.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "program/desktop_session.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/http/client.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/process/child.hpp"
#include "tamsu/desktop/cloud_account/cloud_account_paths.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::interface_e2e {

using nlohmann::json;
using namespace std::chrono_literals;
using program::test::DesktopSession;

// The fake cloud's and the fake model server's origins ("http://127.0.0.1:<port>"),
// on ports the system gave them: set once the fakes listen, before the first
// test runs (see FakeCloudProcess).
inline std::string kCloud;

inline std::string kModelServer;

// A node fake of app/desktop/web/fakes; it ends with the test program, even a killed one.
inline core::process::Child start_fake(const std::string& script, const std::vector<std::string>& args,
                                       core::process::Stdio out = core::process::Stdio::Null) {
  const auto source = core::env::get("TAMSU_TEST_SOURCE_DIR").value_or(".");
  core::process::Command node;
  node.program = "node";
  node.args = {(std::filesystem::path(source) / "app/desktop/web/fakes" / script).string()};
  node.args.insert(node.args.end(), args.begin(), args.end());
  node.stdout_mode = out;
  // A fake that fails says why in the test's output.
  node.stderr_mode = core::process::Stdio::Inherit;
  node.end_with_parent = true;
  return core::process::Child::spawn(node);
}

// A node fake listening on a port the system gave it, and its origin.
struct ListeningFake {
  core::process::Child child;
  std::string origin;  // "http://127.0.0.1:<port>"; empty when it never said it listens
};

// Starts `script` on port 0 and reads the origin from the line it prints
// once it listens ("… listening on http://127.0.0.1:<port>…").
inline ListeningFake start_listening_fake(const std::string& script, std::vector<std::string> args = {}) {
  args.insert(args.begin(), {"--port", "0"});
  ListeningFake fake{start_fake(script, args, core::process::Stdio::Pipe), ""};
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd wait{fake.child.stdout_pipe().get(), POLLIN, 0};
    if (::poll(&wait, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(fake.child.stdout_pipe().get(), buffer, sizeof buffer);
    if (n <= 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string marker = "listening on http://127.0.0.1:";
  const auto at = said.find(marker);
  if (at == std::string::npos) return fake;
  std::size_t end = at + marker.size();
  while (end < said.size() && std::isdigit(static_cast<unsigned char>(said[end])) != 0) ++end;
  if (end > at + marker.size())
    fake.origin = "http://127.0.0.1:" + said.substr(at + marker.size(), end - at - marker.size());
  return fake;
}

// The node fakes of the cloud and of the model server, started once for this program.
class FakeCloudProcess {
 public:
  // The model server answers in pieces 50 ms apart, so a test sees an answer before its end.
  FakeCloudProcess()
      : cloud_(start_listening_fake("fake-cloud.mjs")),
        model_(start_listening_fake("fake-model-server.mjs", {"--piece-delay-ms", "50"})) {
    kCloud = cloud_.origin;
    kModelServer = model_.origin;
  }

  static FakeCloudProcess& shared() {
    static FakeCloudProcess fakes;
    return fakes;
  }

  // A path of the fake cloud, or a whole address. Its state holds what other
  // accounts sent, so it is read as the bridge reads a page (an unpaired
  // surrogate as U+FFFD, values past the nesting bound left out).
  std::optional<json> get(const std::string& path) {
    core::http::HttpRequest req;
    req.url = path.starts_with("http") ? path : std::string(kCloud) + path;
    req.total_timeout = 5s;
    req.no_proxy = true;
    auto sent = client_.send(std::move(req), core::CancellationToken());
    if (!sent) return std::nullopt;
    std::string text;
    sent.response().read_body([&](std::string_view d) {
      text.append(d);
      return true;
    });
    try {
      core::json::Repairs repairs;
      return core::json::parse_repairing(text, repairs).to_tree();
    } catch (const core::json::ReadError&) {
      return json(json::value_t::discarded);
    }
  }

 private:
  core::http::HttpClient client_;
  ListeningFake cloud_;
  ListeningFake model_;
};

// The fakes start before the first test, so every test finds kCloud and
// kModelServer set.
class FakesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { FakeCloudProcess::shared(); }
};

inline const bool kFakesStartFirst = (::testing::AddGlobalTestEnvironment(new FakesEnvironment), true);

// A request to the fake cloud as another device of the account would send
// it: the answer's JSON (an empty object for no body), nothing when unsent.
inline std::optional<json> call_cloud(const std::string& method, const std::string& path, const json& body,
                                      const std::string& token = "") {
  core::http::HttpClient client;
  core::http::HttpRequest req;
  req.method = method;
  req.url = std::string(kCloud) + path;
  req.total_timeout = 5s;
  req.no_proxy = true;
  req.headers.add("content-type", "application/json");
  if (!token.empty()) req.headers.add("authorization", "Bearer " + token);
  if (!body.is_null()) req.body = body.dump();
  auto sent = client.send(std::move(req), core::CancellationToken());
  if (!sent) return std::nullopt;
  std::string text;
  sent.response().read_body([&](std::string_view d) {
    text.append(d);
    return true;
  });
  return text.empty() ? json::object() : json::parse(text, nullptr, false);
}

// The fake cloud's logged requests of `method` whose path holds `part`, oldest first.
inline json logged_requests(FakeCloudProcess& cloud, const std::string& method, const std::string& part) {
  json out = json::array();
  for (const auto& entry : cloud.get("/__fake/log").value_or(json::array())) {
    if (entry.value("method", "") == method && entry.value("path", "").find(part) != std::string::npos)
      out.push_back(entry);
  }
  return out;
}

// Runs `body` in the page once `ready` (a JS expression) holds, then done(...).
inline std::string when(const std::string& ready, const std::string& body) {
  return "const started = Date.now(); const check = () => { if (" + ready + ") { " + body +
         " } else if (Date.now() - started > 15000) { done({timedOut: " + json(ready).dump() +
         ", page: document.documentElement.outerHTML.slice(0, 1500), errors: window.__errors || []}); } else { "
         "setTimeout(check, 50); } }; check();";
}

// Pieces of page script for the chat flow: typing goes through WebDriver's
// keys, so React sees real input events.
inline constexpr const char* kPageHelpers = R"JS(
  const q = (css) => document.querySelector(css);
  const rail = () => [...document.querySelectorAll('.tamsu-session-rail .tamsu-rail-row')];
  const row = (title) => rail().find((r) => r.querySelector('.tamsu-rail-title')?.textContent === title);
  const transcript = () => q('[role=log][aria-label="Conversation messages"]')?.innerText ?? '';
  const menu = (title, item) => {
    const r = row(title);
    r.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: 40, clientY: 120}));
    const button = [...document.querySelectorAll('.tamsu-context-menu [role=menuitem]')].find((b) => b.textContent === item);
    if (!button) return false;
    button.click();
    return true;
  };
)JS";

// Page script: a paste into the composer carrying a copied file's address, as a file manager puts it on
// the clipboard.
inline std::string paste_file(const std::filesystem::path& path) {
  return "const paste = new Event('paste', {bubbles: true, cancelable: true});"
         " Object.defineProperty(paste, 'clipboardData', {value: {files: [], types: ['text/plain'], getData: (t) => t "
         "=== 'text/plain' ? " +
         json("file://" + path.string()).dump() +
         " : ''}});"
         " q('textarea[aria-label=Message]').dispatchEvent(paste); done(true);";
}

// WebDriver's codes of the Enter, Backspace, Escape and Control keys (U+E007,
// U+E003, U+E00C, U+E009) and of the key that lets go of held ones (U+E000).
inline constexpr const char* kEnterKey = "\xEE\x80\x87";
inline constexpr const char* kBackspaceKey = "\xEE\x80\x83";
inline constexpr const char* kEscapeKey = "\xEE\x80\x8C";
inline constexpr const char* kControlKey = "\xEE\x80\x89";
inline constexpr const char* kNullKey = "\xEE\x80\x80";

class ChatFlow {
 public:
  explicit ChatFlow(DesktopSession& session) : session_(session) {}

  // Waits for `ready` (page script, with the helpers) and answers `body`'s done(...).
  json when(const std::string& ready, const std::string& body = "done(true);") {
    json answer = session_.run(std::string(kPageHelpers) + interface_e2e::when(ready, body));
    if (answer.is_object() && answer.contains("timedOut")) answer["page"] = shown();
    return answer;
  }

  // What the workspace shows, for a failure's message.
  std::string shown() {
    const json text = session_.run("done((document.querySelector('.tamsu-workspace') || document.body).innerText);");
    return text.is_string() ? text.get<std::string>() : text.dump();
  }

  std::string element(const std::string& css, int index = 0) {
    const auto found = session_.request("POST", "/session/" + session_.session_id() + "/elements",
                                        {{"using", "css selector"}, {"value", css}});
    if (!found || !(*found)["value"].is_array() || static_cast<int>((*found)["value"].size()) <= index) return "";
    const json& item = (*found)["value"][index];
    return item.begin().value().get<std::string>();
  }

  // Types into the field once it is there and enabled. The page may draw the
  // field anew between finding and typing (a new session, a finished turn),
  // which fails the request with nothing typed; it is then found again.
  bool type(const std::string& css, const std::string& text, int index = 0) {
    json last;
    return on_field(css, index, "value", {{"text", text}}, last, [] { return true; }) ||
           failed("typing into", css, last);
  }

  // Empties a field as a user does, selecting all and deleting it with keys,
  // finding it again when it was drawn anew in between. WebDriver's own clear
  // sets the value without an input event: a controlled field's state keeps
  // the old text, and the page's next redraw (a list refreshed meanwhile)
  // puts it back under what is typed next.
  bool clear(const std::string& css, int index = 0) {
    const std::string field = nth(css, index);
    json last;
    const auto emptied = [&] {
      last = when(field + " && " + field + ".value === ''");
      return last == json(true);
    };
    return on_field(css, index, "value", {{"text", std::string(kControlKey) + "a" + kNullKey + kBackspaceKey}}, last,
                    emptied) ||
           failed("clearing", css, last);
  }

  // Loads the page again and waits until the new document has drawn the
  // composer: a script run right after `location.reload()` may still see the
  // old document.
  bool reload() {
    session_.run("window.__tamsuBeforeReload = true; setTimeout(() => location.reload(), 0); done(true);");
    // A wait that the navigation cuts off answers an error: wait again.
    for (int attempt = 0; attempt < 50; ++attempt) {
      const json answer =
          when("!window.__tamsuBeforeReload && q('.app-workspace-host:not([hidden]) textarea[aria-label=Message]')");
      if (answer == json(true)) return true;
      if (answer.is_object() && answer.contains("timedOut")) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  // Shows the rail's channel whose tab reads `name` ("Agent", "Contact").
  bool channel(const std::string& name) {
    const std::string tab =
        "[...document.querySelectorAll('.tamsu-session-rail [role=tab]')].find((t) => "
        "t.textContent.startsWith(" +
        json(name).dump() + "))";
    return when(tab, tab + ".click(); done(true);") == json(true) &&
           when(tab + ".getAttribute('aria-selected') === 'true'") == json(true);
  }

  bool click(const std::string& css) {
    return when("q(" + json(css).dump() + ") && !q(" + json(css).dump() + ").disabled",
                "q(" + json(css).dump() + ").click(); done(true);") == json(true);
  }

 private:
  static std::string nth(const std::string& css, int index) {
    return "document.querySelectorAll(" + json(css).dump() + ")[" + std::to_string(index) + "]";
  }

  // Sends the field WebDriver's element `command`, then `then`, finding the
  // field again when a step fails; why the last try failed goes to `last`.
  template <class Then>
  bool on_field(const std::string& css, int index, const std::string& command, const json& body, json& last,
                Then then) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(200ms);  // a busy page answers a moment later
      const auto id = usable(css, index, last);
      if (!id) return false;
      if (id->empty()) continue;
      const auto answer =
          session_.request("POST", "/session/" + session_.session_id() + "/element/" + *id + "/" + command, body);
      if (!DesktopSession::succeeded(answer)) {
        last = answer.value_or(json("no answer"));
        continue;
      }
      if (then()) return true;
    }
    return false;
  }

  // The WebDriver id of the field once it is there and enabled; empty when
  // it went between the two questions, nothing when it never came (why in `last`).
  std::optional<std::string> usable(const std::string& css, int index, json& last) {
    const std::string field = nth(css, index);
    const json ready = when(field + " && !" + field + ".disabled");
    if (ready != json(true)) {
      last = ready;
      return std::nullopt;
    }
    std::string id = element(css, index);
    if (id.empty()) last = "the field was gone when asked for";
    return id;
  }

  // A failed step says why and what the page showed, for the test's output.
  bool failed(const char* doing, const std::string& css, const json& last) {
    std::fprintf(stderr, "%s %s failed: %s\nthe page showed: %s\n", doing, css.c_str(), last.dump().c_str(),
                 shown().c_str());
    return false;
  }

  DesktopSession& session_;
};

// Another account's device: its calls to the fake cloud.
class OtherDevice {
 public:
  json call(const std::string& method, const std::string& path, const json& body = nullptr) {
    return body.is_null() ? send(method, path, "", "") : send(method, path, body.dump(), "application/json");
  }

  // The id of a new cloud attachment of this account holding `bytes`.
  std::string upload(const std::string& bytes, const std::string& type) {
    const json started = call("POST", "/v1/cloud/attachments/initiate", json::object());
    if (!started.is_object() || !started.contains("attachmentId")) return "";
    const std::string id = started["attachmentId"].get<std::string>();
    const json done = send("PUT", "/v1/cloud/attachments/" + id + "/upload", bytes, type);
    return done.is_object() ? id : "";
  }

  json send(const std::string& method, const std::string& path, const std::string& body, const std::string& type) {
    core::http::HttpRequest req;
    req.method = method;
    req.url = std::string(kCloud) + path;
    req.total_timeout = 5s;
    req.no_proxy = true;
    if (!token_.empty()) req.headers.add("authorization", "Bearer " + token_);
    if (!type.empty()) {
      req.headers.add("content-type", type);
      req.body = body;
    }
    auto sent = client_.send(std::move(req), core::CancellationToken());
    if (!sent) return json("no answer");
    std::string text;
    sent.response().read_body([&](std::string_view d) {
      text.append(d);
      return true;
    });
    return text.empty() ? json(nullptr) : json::parse(text, nullptr, false);
  }

  bool sign_up(const std::string& email, const std::string& name) {
    const json reply = call("POST", "/v1/cloud/auth/signup",
                            {{"email", email},
                             {"password", "long enough"},
                             {"displayName", name},
                             {"device", {{"keyAlgorithm", "p256"}, {"publicKey", "k"}, {"displayName", name}}}});
    if (!reply.is_object() || !reply.contains("session")) return false;
    token_ = reply["session"]["token"].get<std::string>();
    account_ = reply["account"]["accountId"].get<std::string>();
    return true;
  }

  const std::string& account() const { return account_; }

  // The id of the account's own agent conversation of `session`, opened as
  // this device would (with its first title); empty when the cloud refused.
  std::string own_conversation(const std::string& session, const std::string& title) {
    const json opened = call("POST", "/v2/chat/conversations",
                             {{"kind", "ai"},
                              {"member_account_ids", json::array()},
                              {"client_session_id", session},
                              {"shared_title", title},
                              {"client_operation_id", "opens " + session}});
    return opened.is_object() && opened.contains("conversation") ? opened["conversation"].value("id", "") : "";
  }

  // Posts `text` as a plain message of the conversation; true once the cloud stored it.
  bool say(const std::string& conversation, const std::string& client_message_id, const std::string& text) {
    const json content = {{"schema", 1}, {"blocks", {{{"type", "text"}, {"text", text}}}}};
    const json sent = call("POST", "/v2/chat/conversations/" + conversation + "/messages",
                           {{"client_message_id", client_message_id}, {"kind", "text"}, {"content", content}});
    return sent.is_object() && sent.contains("message");
  }

  // Another device of an account already signed in.
  void use(std::string token, std::string account) {
    token_ = std::move(token);
    account_ = std::move(account);
  }

 private:
  core::http::HttpClient client_;
  std::string token_;
  std::string account_;
};

// `other` asks the window's account for contact and the account accepts on
// another of its devices (`token` is its session's): they are contacts.
inline bool become_contacts(OtherDevice& other, const std::string& token, const std::string& account) {
  const json asked = other.call("POST", "/v1/cloud/contacts/requests", {{"peerAccountId", account}});
  if (!asked.is_object() || !asked.contains("request")) return false;
  OtherDevice own;
  own.use(token, account);
  return own.call("POST", "/v1/cloud/contacts/requests/" + asked["request"].value("requestId", "") + "/accept")
      .contains("peerAccountId");
}

// Writes `settings` as the terminal would write them into `account`'s
// storage. APP_DATA_DIR must already be set.
inline bool write_settings(const std::string& account, const json& settings) {
  const std::filesystem::path storage =
      std::filesystem::path(cloud_account::cloud_account_storage_root(account)).parent_path();
  std::filesystem::create_directories(storage);
  std::FILE* file = std::fopen((storage / "settings.json").c_str(), "w");
  if (file == nullptr) return false;
  const std::string text = settings.dump();
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && written;
}

// The fake model server (at `base_url`) as `account`'s provider `provider`,
// on its model "fake-model".
inline bool write_fake_model_settings(const std::string& account, const std::string& provider = "fake",
                                      const std::string& base_url = kModelServer + "/v1") {
  return write_settings(account, {{"default_provider", provider},
                                  {"default_model", "fake-model"},
                                  {"providers", {{{"name", provider}, {"base_url", base_url}}}}});
}

// Clicks the image tile `tile` (a page expression) once its picture is drawn and switches to the media
// preview window it opens; true once the viewer there has drawn `name`. The main window is shown again
// before it returns. A row drawn anew as it is clicked may drop the click: it is clicked again.
inline bool viewed_in_preview_window(DesktopSession& session, ChatFlow& flow, const std::string& tile,
                                     const std::string& name) {
  const std::string windows = "/session/" + session.session_id() + "/window";
  const json main_window = session.request("GET", windows).value_or(json())["value"];
  std::string preview;
  for (int attempt = 0; attempt < 3 && preview.empty(); ++attempt) {
    if (flow.when(tile + "?.querySelector('img')?.naturalWidth > 0", tile + ".click(); done(true);") != json(true))
      return false;
    for (int i = 0; i < 50 && preview.empty(); ++i) {
      for (const json& h : session.request("GET", windows + "/handles").value_or(json()).value("value", json::array()))
        if (h != main_window) preview = h.get<std::string>();
      if (preview.empty()) std::this_thread::sleep_for(100ms);
    }
  }
  if (preview.empty() || !session.request("POST", windows, {{"handle", preview}})) return false;
  const std::string image =
      "q(" + json("[role=dialog][aria-label=" + json("Image preview: " + name).dump() + "] img").dump() + ")";
  const bool drawn = flow.when(image + "?.naturalWidth > 0") == json(true);
  return session.request("POST", windows, {{"handle", main_window}}).has_value() && drawn;
}

// A PNG of noise whose pixels are stored without compression, so its size
// stays near width × height × 3 bytes.
inline std::string noise_png(int width, int height, unsigned seed) {
  auto crc32 = [](const std::string& data) {
    unsigned long c = 0xffffffffUL;
    for (unsigned char b : data) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320UL ^ (c >> 1) : c >> 1;
    }
    return static_cast<unsigned>(c ^ 0xffffffffUL);
  };
  auto be32 = [](unsigned v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    return be32(static_cast<unsigned>(data.size())) + type + data + be32(crc32(type + data));
  };
  std::string raw;
  unsigned state = seed;
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');
    for (int x = 0; x < width * 3; ++x) {
      state = state * 1103515245u + 12345u;
      raw.push_back(static_cast<char>(state >> 16));
    }
  }
  // zlib: stored blocks of at most 65535 bytes, then the Adler-32 of the raw bytes.
  std::string z = "\x78\x01";
  for (size_t at = 0; at < raw.size(); at += 65535) {
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    z.push_back(at + n == raw.size() ? '\x01' : '\x00');
    z.push_back(static_cast<char>(n & 0xff));
    z.push_back(static_cast<char>(n >> 8));
    z.push_back(static_cast<char>(~n & 0xff));
    z.push_back(static_cast<char>((~n >> 8) & 0xff));
    z.append(raw, at, n);
  }
  unsigned a = 1, b = 0;
  for (unsigned char ch : raw) {
    a = (a + ch) % 65521;
    b = (b + a) % 65521;
  }
  z += be32((b << 16) | a);
  const std::string header =
      be32(static_cast<unsigned>(width)) + be32(static_cast<unsigned>(height)) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", z) + chunk("IEND", "");
}

// The text of message `n` of a long chat written by write_long_chat.
inline std::string long_chat_text(int n) {
  return "Message " + std::to_string(n) + " of the long chat, " +
         std::string(static_cast<std::size_t>(20 + n * 37 % 200), 'x').replace(0, 4, "with");
}

// `from` writes `count` messages into `conversation`, the first and each `picture_every`th with a photo of 800 × 600
// whose preview, 320 × 240, is a separate image; true once the cloud stored them all.
inline bool write_long_chat(OtherDevice& from, const std::string& conversation, int count, int picture_every) {
  for (int n = 1; n <= count; ++n) {
    json attachments = json::array();
    if (n == 1 || n % picture_every == 0) {
      const std::string photo = noise_png(800, 600, static_cast<unsigned>(n));
      const std::string preview = noise_png(320, 240, static_cast<unsigned>(n) + 1);
      const std::string photo_id = from.upload(photo, "image/png"), preview_id = from.upload(preview, "image/png");
      if (photo_id.empty() || preview_id.empty()) return false;
      attachments.push_back({{"attachmentId", photo_id},
                             {"previewAttachmentId", preview_id},
                             {"name", "photo-" + std::to_string(n) + ".png"},
                             {"kind", "image"},
                             {"mimeType", "image/png"},
                             {"sizeBytes", photo.size()},
                             {"widthPixels", 800},
                             {"heightPixels", 600}});
    }
    const json content = {{"schema", 1},
                          {"blocks", {{{"type", "text"}, {"text", long_chat_text(n)}}}},
                          {"legacy_attachments", attachments}};
    const json sent =
        from.call("POST", "/v2/chat/conversations/" + conversation + "/messages",
                  {{"client_message_id", "long-" + std::to_string(n)}, {"kind", "text"}, {"content", content}});
    if (!sent.is_object() || !sent.contains("message")) return false;
  }
  return true;
}

// `other`, signed up as `name`, asks the window's account `me` for contact,
// the window accepts on its Contacts page, and `other` opens their direct
// chat: its conversation's id, or empty when a step failed.
inline std::string contact_opens_a_chat(ChatFlow& flow, OtherDevice& other, const std::string& email,
                                        const std::string& name, const std::string& me) {
  if (!other.sign_up(email, name) ||
      !other.call("POST", "/v1/cloud/contacts/requests", {{"peerAccountId", me}}).is_object())
    return "";
  const std::string contacts =
      "[...document.querySelectorAll('.tamsu-nav-rail button')].find((b) => "
      "b.textContent.startsWith('Contacts'))";
  const std::string accept = "[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Accept')";
  if (flow.when(contacts, contacts + ".click(); done(true);") != json(true) ||
      flow.when(accept + " && !" + accept + ".disabled", accept + ".click(); done(true);") != json(true) ||
      flow.when("!" + accept) != json(true))
    return "";
  const json opened = other.call("POST", "/v2/chat/conversations",
                                 {{"kind", "direct"},
                                  {"member_account_ids", {me}},
                                  {"client_session_id", "session:direct-person:" + std::min(me, other.account()) + ":" +
                                                            std::max(me, other.account())},
                                  {"client_operation_id", "contact-opens-the-chat"}});
  return opened.contains("conversation") ? opened["conversation"]["id"].get<std::string>() : "";
}

// Fills the sign-in page's sign-up form with `email`; true once it is filled, not yet sent.
inline bool fill_sign_up(ChatFlow& flow, const std::string& email) {
  if (flow.when("[...document.querySelectorAll('[role=tab]')].some((t) => t.textContent.trim() === 'Sign up')",
                "[...document.querySelectorAll('[role=tab]')].find((t) => t.textContent.trim() === "
                "'Sign up').click(); done(true);") != json(true))
    return false;
  return flow.type("input[type=email]", email) && flow.type("input[type=password]", "long enough", 0) &&
         flow.type("input[type=password]", "long enough", 1);
}

// Signs up with `email` on the sign-in page; true once the workspace's composer shows.
inline bool sign_up(ChatFlow& flow, const std::string& email) {
  return fill_sign_up(flow, email) && flow.click("button[aria-label='Create account']") &&
         flow.when("q('.app-workspace-host:not([hidden]) textarea[aria-label=Message]')") == json(true);
}

// `real` as a desktop's launcher starts it, for a driver to start in its
// place: WebKit's driver turns GTK's overlay scrolling off for the programs it
// starts, where a desktop leaves it on.
class LaunchedProgram {
 public:
  explicit LaunchedProgram(const std::filesystem::path& real = TAMSU_DESKTOP_E2E_BIN)
      : launcher_(folder_.path() / real.filename()) {
    std::ofstream(launcher_) << "#!/bin/sh\nunset GTK_OVERLAY_SCROLLING\nexec '" << real.string() << "' \"$@\"\n";
    std::filesystem::permissions(launcher_, std::filesystem::perms::owner_all);
    std::error_code missing;
    if (std::filesystem::is_directory(real.parent_path() / shell::kPageBridgeFolder, missing))
      std::filesystem::create_directory_symlink(real.parent_path() / shell::kPageBridgeFolder,
                                                folder_.path() / shell::kPageBridgeFolder);
  }
  const std::filesystem::path& launcher() const { return launcher_; }

 private:
  testing::TempDir folder_{"as-launched"};
  std::filesystem::path launcher_;
};

// The opening of a flow: a fresh fake cloud whose next account is `account`,
// that account's storage holding the model settings (`provider` at
// `base_url`, as write_fake_model_settings), and the window signed up as
// `email`. `env` goes to the program only: the flows after this one keep
// what they had. A second window of the same flow keeps the cloud as the
// first left it (`fresh_cloud` false).
struct WindowAccount {
  std::string account;
  std::string email;
  std::string provider = "fake";
  std::string base_url = kModelServer + "/v1";
  std::vector<std::pair<std::string, std::string>> env = {};
  // The whole settings file, in place of the model settings above, when given.
  std::optional<json> settings = std::nullopt;
  bool fresh_cloud = true;
  // The program the driver starts (beside it, the web processes' module of the bridge).
  std::filesystem::path binary = TAMSU_DESKTOP_E2E_BIN;
};

class SignedInWindow {
  testing::TempDir app_data_;
  // Set while the window lives: a later window of this program must not write into this one's removed folder.
  std::optional<core::env::ScopedOverride> app_data_dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_before_;
  bool prepared_;
  std::string failure_;

 public:
  DesktopSession session;
  ChatFlow flow;

  explicit SignedInWindow(const WindowAccount& as)
      : app_data_("desktop-app-data"), prepared_(prepare(as)), session(as.binary, with_cloud(as.env)), flow(session) {
    for (const auto& [name, value] : env_before_) {
      if (value) {
        core::env::set(name, *value);
      } else {
        core::env::remove(name);
      }
    }
    if (!prepared_) {
      failure_ = "the fake cloud did not start, or the settings were not written";
    } else if (!session.ready()) {
      failure_ = "WebKitWebDriver did not start tamsu-desktop-e2e";
    } else if (!sign_up(flow, as.email)) {
      failure_ = "the sign-up did not reach the workspace: " + flow.shown();
    }
  }

  // Empty once the workspace shows; else what went wrong.
  const std::string& failure() const { return failure_; }

 private:
  bool prepare(const WindowAccount& as) {
    // The private display names itself in DISPLAY on its first use: before the program's own variables are kept
    // to be put back, so a window given another display leaves the next one this one.
    testing::private_display();
    for (const auto& [name, value] : as.env) env_before_.emplace_back(name, core::env::get(name));
    FakeCloudProcess& cloud = FakeCloudProcess::shared();
    if ((as.fresh_cloud && !cloud.get("/__fake/reset")) || !cloud.get("/__fake/next-account?id=" + as.account))
      return false;
    app_data_dir_.emplace("APP_DATA_DIR", app_data_.path().string());
    return as.settings ? write_settings(as.account, *as.settings)
                       : write_fake_model_settings(as.account, as.provider, as.base_url);
  }

  static std::vector<std::pair<std::string, std::string>> with_cloud(
      std::vector<std::pair<std::string, std::string>> env) {
    env.insert(env.begin(), {{"TAMSU_CLOUD_API_BASE", kCloud}, {"TAMSU_EDITION", "cloud"}});
    return env;
  }
};

}  // namespace tamsu::desktop::interface_e2e
