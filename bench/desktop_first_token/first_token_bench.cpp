// The desktop's first token: from the model server's write of an answer's
// first delta to that text in the page's DOM. tamsu-desktop-e2e signed in
// against the fake cloud on the private display, its provider a
// chat-completions server on 127.0.0.1 (a port the system gives) that sends
// each answer's first delta after a wait (300 ms, as a model thinks, and
// none), then the rest 25 ms or 200 ms apart, and notes when it wrote the
// first. A MutationObserver in the page notes when that text arrived, and a
// requestAnimationFrame asked for right then when the frame that draws it
// began its drawing: the text shown. Beside it, the floor: a bare WebKitGTK
// window whose page fetches the same streams from the same server and writes
// each delta into its DOM, timed the same way.
//
// Run by hand: `taskset -c 12,13 tamsu_bench_desktop_first_token`;
// TAMSU_BENCH_TURNS sets the turns of each case (10), TAMSU_BENCH_WINDOW_ENVS
// the windows' environments to compare in one run, each a window of its own.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "interface_e2e/e2e_support.hpp"
#include "loopback_http.hpp"
#include "machine_load.hpp"
#include "process_tree.hpp"

namespace tamsu::desktop {
namespace {

using namespace interface_e2e;
using bench::kEventStreamHead;
using bench::sse_end;
using bench::sse_text;
using bench::write_all;
using bench::write_chunk;

constexpr int kDeltas = 6;

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Case {
  int wait_ms;
  int spacing_ms;
  int deltas = kDeltas;  // more: a long answer, each delta timed
};

// "bench w<wait> s<spacing> n<deltas> t<tag>" names what to answer: after
// `wait` the first delta "mk<tag>q", then the rest `spacing` apart, the last
// "done<tag>."; in a long answer each one between carries "mk<tag>x<n>q".
std::string prompt(const Case& c, int tag) {
  return "bench w" + std::to_string(c.wait_ms) + " s" + std::to_string(c.spacing_ms) + " n" + std::to_string(c.deltas) +
         " t" + std::to_string(tag);
}

bool long_answer(int deltas) { return deltas > kDeltas; }

std::string delta_marker(const std::string& tag, int n) { return "mk" + tag + "x" + std::to_string(n) + "q"; }

// The markers of a case's turn whose text is timed.
std::vector<std::string> markers_of(const Case& c, int tag) {
  std::vector<std::string> out{"mk" + std::to_string(tag) + "q"};
  if (long_answer(c.deltas))
    for (int n = 1; n + 1 < c.deltas; ++n) out.push_back(delta_marker(std::to_string(tag), n));
  return out;
}

// The floor's page: each case's turns fetched one after another, each delta
// appended to the DOM as it comes; when each marker is first in the DOM goes
// back to the server.
std::string floor_page(const std::vector<std::string>& prompts) {
  return R"HTML(<!doctype html><meta charset="utf-8"><div id="out"></div><script>
const out = document.getElementById('out'), seen = {}, shown = {};
const now = () => performance.timeOrigin + performance.now();
new MutationObserver(() => {
  for (const m of out.textContent.matchAll(/mk[\dx]+q/g)) if (!(m[0] in seen)) {
    const marker = m[0];
    seen[marker] = now();
    requestAnimationFrame(() => { shown[marker] = now(); });
  }
}).observe(out, {childList: true, subtree: true, characterData: true});
async function turn(content) {
  const res = await fetch('/v1/chat/completions', {method: 'POST', headers: {'content-type': 'application/json'},
    body: JSON.stringify({model: 'fake-model', stream: true, messages: [{role: 'user', content}]})});
  const reader = res.body.getReader(), text = new TextDecoder(), p = document.createElement('p');
  out.appendChild(p);
  let buffer = '';
  for (;;) {
    const {done, value} = await reader.read();
    if (done) return;
    buffer += text.decode(value, {stream: true});
    for (let at; (at = buffer.indexOf('\n\n')) >= 0; buffer = buffer.slice(at + 2)) {
      const event = buffer.slice(0, at);
      if (!event.startsWith('data: ') || event === 'data: [DONE]') continue;
      const piece = JSON.parse(event.slice(6)).choices?.[0]?.delta?.content;
      if (piece) p.textContent += piece;
    }
  }
}
(async () => {
  for (const content of )HTML" +
         json(prompts).dump() + R"HTML() { await turn(content); await new Promise((r) => setTimeout(r, 300)); }
  await fetch('/floor/seen', {method: 'POST', body: JSON.stringify({seen, shown})});
})();
</script>)HTML";
}

// Answers chat completions as their prompt says, the floor's page and its report.
class ModelServer {
 public:
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }

  void set_floor(std::string page) {
    std::lock_guard lock(mutex_);
    floor_ = std::move(page);
  }
  std::map<std::string, double> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::optional<json> floor_seen() const {
    std::lock_guard lock(mutex_);
    return floor_seen_;
  }

 private:
  void serve(int fd) {
    std::string buffer, request;
    while (bench::read_request(fd, buffer, request)) {
      const std::string line = request.substr(0, request.find("\r\n"));
      const std::string body = request.substr(request.find("\r\n\r\n") + 4);
      if (line.starts_with("GET /floor")) {
        std::string page;
        {
          std::lock_guard lock(mutex_);
          page = floor_;
        }
        write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
                          "\r\n\r\n" + page);
      } else if (line.starts_with("POST /floor/seen")) {
        {
          std::lock_guard lock(mutex_);
          floor_seen_ = json::parse(body, nullptr, false);
        }
        write_all(fd, "HTTP/1.1 204 No Content\r\n\r\n");
      } else if (line.find("/models") != std::string::npos) {
        const std::string list = R"({"object":"list","data":[{"id":"fake-model","object":"model","owned_by":"fake"}]})";
        write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(list.size()) + "\r\n\r\n" + list);
      } else if (line.find("/chat/completions") != std::string::npos) {
        if (!answer(fd, body)) return;
      } else {
        write_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      }
    }
  }

  bool answer(int fd, const std::string& body) {
    std::string user;
    const json request = json::parse(body, nullptr, false);
    if (request.is_object() && request["messages"].is_array())
      for (const auto& m : request["messages"])
        if (m.value("role", "") == "user") user = m["content"].is_string() ? m["content"].get<std::string>() : m.dump();
    std::smatch found;
    static const std::regex script(R"(bench w(\d+) s(\d+) n(\d+) t(\d+))");
    if (!write_all(fd, kEventStreamHead)) return false;
    if (!std::regex_search(user, found, script)) {
      return write_chunk(fd, sse_text("Echo: " + user) + sse_end()) && write_all(fd, "0\r\n\r\n");
    }
    const auto spacing = std::chrono::milliseconds(std::stoi(found[2]));
    const int deltas = std::stoi(found[3]);
    const std::string tag = found[4];
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(found[1])));
    {
      std::lock_guard lock(mutex_);
      sent_["mk" + tag + "q"] = wall_ms();
    }
    if (!write_chunk(fd, sse_text("mk" + tag + "q arrives first"))) return false;
    for (int i = 1; i < deltas; ++i) {
      std::this_thread::sleep_for(spacing);
      std::string text = i + 1 == deltas ? ", done" + tag + "." : ", word";
      if (long_answer(deltas) && i + 1 < deltas) {
        text += " " + delta_marker(tag, i);
        std::lock_guard lock(mutex_);
        sent_[delta_marker(tag, i)] = wall_ms();
      }
      if (!write_chunk(fd, sse_text(text))) return false;
    }
    return write_chunk(fd, sse_end()) && write_all(fd, "0\r\n\r\n");
  }

  mutable std::mutex mutex_;
  std::string floor_;
  std::map<std::string, double> sent_;
  std::optional<json> floor_seen_;
  bench::LoopbackListener listener_{[this](int fd) { serve(fd); }};
};

// When each marker was first in the conversation's DOM and when the frame
// that draws it ran its animation frame callbacks, when the page heard
// each turn-change event of the back end, and when the answer to each turn's
// start came (the page applies that first snapshot at once, and the next no
// sooner than 96 ms later), by the page's wall clock.
constexpr const char* kProbe = R"JS(
  const p = window.__firstToken ??= {seen: {}, shown: {}, heard: [], started: {}};
  if (!p.observing) {
    const now = () => performance.timeOrigin + performance.now();
    const h = window.webkit.messageHandlers.tamsu, post = h.postMessage.bind(h);
    h.postMessage = (text) => {
      const message = JSON.parse(text), reply = post(text);
      const tag = message.name === 'desktop_chat_start_message' && / t(\d+)$/.exec(message.args?.text ?? '');
      if (tag) reply.then(() => { p.started['mk' + tag[1] + 'q'] = now(); }, () => {});
      return reply;
    };
    new MutationObserver(() => {
      const log = document.querySelector('[role=log][aria-label="Conversation messages"]');
      if (log) for (const m of log.textContent.matchAll(/mk[\dx]+q/g)) if (!(m[0] in p.seen)) {
        const marker = m[0];
        p.seen[marker] = now();
        requestAnimationFrame(() => { p.shown[marker] = now(); });
      }
    }).observe(document.body, {childList: true, subtree: true, characterData: true});
    window.__TAMSU__.listen('tamsu://chat-turn-changed', () => p.heard.push(now()));
    p.observing = true;
  }
  done({seen: p.seen, shown: p.shown, heard: p.heard, started: p.started});)JS";

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

struct Figures {
  std::vector<double> dom;    // server write to DOM text
  std::vector<double> shown;  // server write to the animation frame of the frame that draws it
  std::vector<double> heard;  // server write to the first change event the page heard after it
  // The earliest the 96 ms bound lets the text be applied, from the server's
  // write (the start's answer + 96 ms; below 0 when the bound holds nothing).
  std::vector<double> bound;
};

constexpr double kLiveApplyMs = 96;

Figures figures(const std::vector<std::string>& markers, const std::map<std::string, double>& sent, const json& probe) {
  const auto field = [&](const char* name, json empty) { return probe.contains(name) ? probe[name] : empty; };
  const json seen = field("seen", json::object()), shown = field("shown", json::object());
  const json heard = field("heard", json::array()), started = field("started", json::object());
  Figures out;
  for (const auto& marker : markers) {
    const auto at = sent.find(marker);
    if (at == sent.end() || !seen.contains(marker)) continue;
    out.dom.push_back(seen[marker].get<double>() - at->second);
    if (shown.contains(marker)) out.shown.push_back(shown[marker].get<double>() - at->second);
    if (started.contains(marker)) out.bound.push_back(started[marker].get<double>() + kLiveApplyMs - at->second);
    double first = INFINITY;
    for (const auto& t : heard)
      if (t.get<double>() >= at->second) first = std::min(first, t.get<double>());
    if (std::isfinite(first) && first <= seen[marker].get<double>()) out.heard.push_back(first - at->second);
  }
  return out;
}

// One window under `env` through every case's turns; the page's probe at the end.
json window_turns(const ModelServer& server, const std::vector<Case>& cases, int turns,
                  const std::vector<std::pair<std::string, std::string>>& env, int& next_tag,
                  std::vector<std::vector<std::string>>& markers) {
  json probe;
  [&] {
    SignedInWindow window({.account = "acct_firsttoken1",
                           .email = "token@example.test",
                           .base_url = server.origin() + "/v1",
                           .env = env});
    ASSERT_EQ(window.failure(), "");
    ChatFlow& flow = window.flow;
    window.session.run(kProbe);
    const std::string composer = "textarea[aria-label=Message]";
    for (std::size_t c = 0; c < cases.size(); ++c) {
      for (int i = 0; i < turns; ++i) {
        const int tag = next_tag++;
        ASSERT_TRUE(flow.type(composer, prompt(cases[c], tag) + kEnterKey));
        const std::string end = "done" + std::to_string(tag) + ".";
        ASSERT_EQ(
            flow.when("transcript().includes(" + json(end).dump() + ") && !q('button[aria-label=\"Stop response\"]')"),
            json(true));
        std::ranges::copy(markers_of(cases[c], tag), std::back_inserter(markers[c]));
        std::this_thread::sleep_for(300ms);  // the finished turn's reload settles
      }
    }
    const int web = web_process(window.session.program_pid());
    std::printf("the web process's JSC_ variables: %s\n",
                web > 0 ? environment(web, "JSC_").c_str() : "no web process");
    probe = window.session.run(kProbe);
  }();
  return probe;
}

void print(const ModelServer& server, const std::vector<Case>& cases, int turns, const std::string& env,
           const std::vector<std::vector<std::string>>& floor_markers,
           const std::vector<std::vector<std::string>>& markers, const json& probe) {
  const auto sent = server.sent();
  std::printf(
      "first token in the window with %s, model server's write to text in the DOM (%d turns a case, %d deltas "
      "an answer; in the long answer, each delta's)\n",
      env.c_str(), turns, kDeltas);
  std::vector<Figures> ours, floor;
  std::vector<std::string> names;
  for (std::size_t c = 0; c < cases.size(); ++c) {
    ours.push_back(figures(markers[c], sent, probe));
    floor.push_back(figures(floor_markers[c], sent, *server.floor_seen()));
    char name[64];
    if (long_answer(cases[c].deltas)) {
      std::snprintf(name, sizeof name, "long answer, %d deltas", cases[c].deltas);
    } else {
      std::snprintf(name, sizeof name, "wait %d ms, %d ms apart", cases[c].wait_ms, cases[c].spacing_ms);
    }
    names.emplace_back(name);
  }
  std::printf("  %-25s %-27s %-27s %-19s %-20s %s\n", "case", "tamsu-desktop median/p95", "bare window median/p95",
              "ratio of medians", "event heard median", "96 ms bound median/p95");
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const Figures& o = ours[c];
    const Figures& f = floor[c];
    std::printf(
        "  %-25s %7.1f / %7.1f ms (%2zu)     %6.1f / %6.1f ms (%2zu)      %6.1f×             %6.1f ms (%zu)"
        "        %6.1f / %6.1f ms\n",
        names[c].c_str(), percentile(o.dom, 0.5), percentile(o.dom, 0.95), o.dom.size(), percentile(f.dom, 0.5),
        percentile(f.dom, 0.95), f.dom.size(), percentile(o.dom, 0.5) / std::max(percentile(f.dom, 0.5), 0.1),
        percentile(o.heard, 0.5), o.heard.size(), percentile(o.bound, 0.5), percentile(o.bound, 0.95));
  }
  std::printf(
      "model server's write to the frame that shows the text (its animation frame callbacks, timed in the page)\n");
  std::printf("  %-25s %-27s %-27s %s\n", "case", "tamsu-desktop median/p95", "bare window median/p95",
              "ratio of medians");
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const Figures& o = ours[c];
    const Figures& f = floor[c];
    std::printf("  %-25s %7.1f / %7.1f ms (%2zu)     %6.1f / %6.1f ms (%2zu)      %6.1f×\n", names[c].c_str(),
                percentile(o.shown, 0.5), percentile(o.shown, 0.95), o.shown.size(), percentile(f.shown, 0.5),
                percentile(f.shown, 0.95), f.shown.size(),
                percentile(o.shown, 0.5) / std::max(percentile(f.shown, 0.5), 0.1));
  }
  std::printf("  goal to the frame that shows it, when the model thinks first: median <= 16 ms, p95 <= 33 ms\n");
}

TEST(DesktopFirstToken, ServerByteToPageTextBesideTheBareWindow) {
  testing::private_display();
  const int turns = std::stoi(core::env::get("TAMSU_BENCH_TURNS").value_or("10"));
  std::printf("load at the start: %s, cores %s\n", bench::loadavg().c_str(), bench::cpus().c_str());
  const std::vector<Case> cases = {{300, 25}, {300, 200}, {0, 25}, {0, 200}, {0, 25, 120}};
  ModelServer server;
  int next_tag = 0;
  std::vector<std::vector<std::string>> floor_markers(cases.size());

  // The floor first: the bare window's page runs every case's turns.
  {
    std::vector<std::string> prompts;
    for (std::size_t c = 0; c < cases.size(); ++c)
      for (int i = 0; i < turns; ++i) {
        prompts.push_back(prompt(cases[c], next_tag));
        std::ranges::copy(markers_of(cases[c], next_tag++), std::back_inserter(floor_markers[c]));
      }
    server.set_floor(floor_page(prompts));
    const BareHome home;
    core::process::Command bare;
    bare.program = TAMSU_BARE_WINDOW_BIN;
    home.apply(bare);
    bare.args = {"--url", server.origin() + "/floor"};
    bare.stdout_mode = core::process::Stdio::Null;
    bare.stderr_mode = core::process::Stdio::Null;
    bare.end_with_parent = true;
    auto child = core::process::Child::spawn(bare);
    // A round of the cases takes the page some 7.5 s; it is given 12 s a round.
    for (int i = 0; i < 120 * turns && !server.floor_seen(); ++i) std::this_thread::sleep_for(100ms);
    child.signal_group(SIGKILL);
    child.wait();
    ASSERT_TRUE(server.floor_seen().has_value()) << "the bare window's page never reported";
  }

  for (const auto& env : window_envs()) {
    std::vector<std::vector<std::string>> markers(cases.size());
    const json probe = window_turns(server, cases, turns, env, next_tag, markers);
    if (HasFatalFailure()) return;
    print(server, cases, turns, env_name(env), floor_markers, markers, probe);
  }
  std::printf("load at the end: %s\n", bench::loadavg().c_str());
}

}  // namespace
}  // namespace tamsu::desktop
