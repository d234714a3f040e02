#pragma once
// The long run of the desktop on the fake cloud, through the real windows:
// three accounts, a group of the three and the direct chats between them,
// each window sending text and pictures at random intervals while windows
// are reloaded, one is killed mid-send and started again, a device of an
// account signs in anew and the fake cloud answers 503, drops a request's
// connection, stalls a sync page past the client's wait and drops every
// open socket at once. At the end every message the cloud accepted must be
// in every member's window exactly once and in order (its cache, its store
// and the end of its transcript), and every message a window accepted from
// its user in the cloud or shown as failed with Retry. The window flow runs
// a short form; bench/desktop_soak runs it for half an hour and more.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "tamsu/core/text/base64.hpp"

namespace tamsu::desktop::interface_e2e::soak {

using Clock = std::chrono::steady_clock;

struct Options {
  std::chrono::seconds duration{120};
  // A second window of the first account (its other device), signed in this long after the start; none without.
  std::optional<std::chrono::seconds> second_device;
  // Seconds between one window's sends, drawn evenly.
  int min_gap_s = 2;
  int max_gap_s = 6;
  // Faults of each kind: injected once each (the short form) or this often, on average, in seconds.
  std::optional<int> fault_every_s;
  // A window is reloaded this often on average (seconds); none: once, in the middle.
  std::optional<int> reload_every_s;
  // How long a stalled sync page is held: past the client's 45 s.
  std::chrono::milliseconds stall{47000};
  // The killed window's picture is held on its way up past the kill: its message is cut off mid-upload and
  // must come back failed with Retry (else the kill lands wherever the send has got to).
  bool kill_during_upload = false;
  unsigned seed = 1;
  bool verbose = false;
};

struct Figures {
  int sent = 0;      // messages the windows accepted from their users
  int accepted = 0;  // messages the cloud holds
  int faults = 0;
  int lost = 0;  // accepted by a window, neither in the cloud nor shown failed; or in the cloud and missing in a
                 // member's window
  int duplicated = 0;
  int out_of_order = 0;
  int stuck = 0;  // windows that did not reach their stream's head after the last fault
  int failed_shown = 0;
  std::vector<double> catch_up_s;
  std::map<std::string, std::pair<double, double>>
      memory_mib;  // window -> (at 10 min or at the end of the sends, at the end)
  std::vector<std::string> problems;
};

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The summed resident memory of `root` and every process under it, in MiB.
inline double tree_rss_mib(int root) {
  std::map<int, int> parent;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::vector<int> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (const auto& [pid, pp] : parent)
      if (pp == tree[i]) tree.push_back(pid);
  double kib = 0;
  for (int pid : tree) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmRSS:")) kib += std::stod(line.substr(6));
  }
  return kib / 1024.0;
}

// `j`'s `key` when `j` is an object that has it, else null: what the checks read may be anything.
inline json at(const json& j, const std::string& key) { return j.is_object() && j.contains(key) ? j[key] : json(); }
inline std::string text_at(const json& j, const std::string& key) {
  const json v = at(j, key);
  return v.is_string() ? v.get<std::string>() : "";
}
inline long number_at(const json& j, const std::string& key, long otherwise = 0) {
  const json v = at(j, key);
  return v.is_number() ? v.get<long>() : otherwise;
}
inline json list_at(const json& j, const std::string& key) {
  const json v = at(j, key);
  return v.is_array() ? v : json::array();
}

// A group message's envelope, or null.
inline json group_message(const json& m) {
  std::string text;
  for (const json& b : list_at(at(m, "content"), "blocks")) text += text_at(b, "text");
  const std::string prefix = "tamsu-cloud-group:";
  if (!text.starts_with(prefix)) return nullptr;
  const auto bytes = core::text::decode_base64url(std::string_view(text).substr(prefix.size()));
  const json e = bytes ? json::parse(*bytes, nullptr, false) : json();
  return text_at(e, "kind") == "group-message" ? at(e, "message") : json();
}

// The text a cloud message carries: a group envelope's message text, else its blocks' text.
inline std::string message_text(const json& m) {
  if (const json message = group_message(m); message.is_object()) return text_at(message, "text");
  std::string text;
  for (const json& b : list_at(at(m, "content"), "blocks")) text += text_at(b, "text");
  return text.starts_with("tamsu-cloud-group:") ? "" : text;
}

// Where a cloud message stands in its chat: a group message by its sender's time (as every member's window
// orders it), any other by its place in the conversation.
inline long place_of(const json& m) {
  const json message = group_message(m);
  return message.is_object() ? number_at(message, "createdAtMs") : number_at(m, "conversation_sequence");
}

// A group envelope of `kind` from the group's first participant (its admin), as a member's device posts it:
// the prefix and the Base64url JSON. `participants` are (account, name) pairs; `fields` adds or replaces keys.
inline std::string group_envelope(const std::string& kind, const std::string& group,
                                  const std::vector<std::pair<std::string, std::string>>& participants,
                                  const json& fields = json::object()) {
  json people = json::array();
  for (std::size_t i = 0; i < participants.size(); ++i)
    people.push_back({{"accountId", participants[i].first},
                      {"displayName", participants[i].second},
                      {"role", i == 0 ? "admin" : "person"}});
  json envelope = {{"kind", kind},
                   {"groupId", group},
                   {"groupSpaceId", group},
                   {"groupTitle", nullptr},
                   {"createdByAccountId", participants.front().first},
                   {"actor", people[0]},
                   {"participants", people},
                   {"sessionTitle", nullptr},
                   {"sessionTitleSyncOnly", false},
                   {"channelCreated", false},
                   {"memberJoins", json::array()},
                   {"memberLeaves", json::array()}};
  if (kind == "group-invite")
    for (std::size_t i = 1; i < participants.size(); ++i)
      envelope["memberJoins"].push_back(
          {{"eventId", "join-" + participants[i].first}, {"accountId", participants[i].first}, {"createdAtMs", 1}});
  for (const auto& [key, value] : fields.items()) envelope[key] = value;
  return "tamsu-cloud-group:" + core::text::encode_base64url(envelope.dump());
}

inline long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The run's marks ("soak-<window>-<n>") in `text`, in order.
inline std::vector<std::string> marks_in(const std::string& text) {
  static const std::regex mark("soak-[a-z0-9]+-[0-9]+");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), mark); it != std::sregex_iterator(); ++it)
    out.push_back(it->str());
  return out;
}

// Page script: the rail's parts and the composer.
constexpr const char* kSoakHelpers = R"JS(
  const railTab = (name) => [...document.querySelectorAll('.tamsu-session-rail [role=tab]')].find((t) => t.textContent.startsWith(name));
  const personRow = (name) => rail().find((r) => (r.querySelector('.tamsu-rail-title')?.textContent ?? '').toLowerCase().startsWith(name));
  const space = (title) => [...document.querySelectorAll('.tamsu-space-title')].find((b) => b.textContent.startsWith(title));
)JS";

// One window of an account: its own app data, started again after a kill with the same.
class Window {
 public:
  Window(std::string name, std::string account, std::string email, bool sign_up_first)
      : Window(std::move(name), std::move(account), std::move(email)) {
    start(sign_up_first ? Entry::SignUp : Entry::SignIn);
  }

  // Windows of `people` (name, account, e-mail), each signing up: the programs start one after the other (each
  // is given its folders through this process's environment), then fill their forms side by side and send them
  // in turn, each once the cloud holds the account before it (the cloud gives a sign-up the id named last).
  static std::vector<std::unique_ptr<Window>> sign_up_together(
      const std::vector<std::tuple<std::string, std::string, std::string>>& people) {
    std::vector<std::unique_ptr<Window>> windows;
    for (const auto& [name, account, email] : people) {
      windows.push_back(std::unique_ptr<Window>(new Window(name, account, email)));
      windows.back()->launch(Entry::SignUp);
    }
    std::mutex turn;
    std::vector<std::thread> entering;
    for (auto& w : windows)
      if (w->failure_.empty()) entering.emplace_back([&w, &turn] { w->enter(Entry::SignUp, &turn); });
    for (auto& t : entering) t.join();
    return windows;
  }

  const std::string& name() const { return name_; }
  // Whose window it is: a second device of an account is named after it with a number.
  std::string person() const { return name_.substr(0, name_.find_first_of("0123456789")); }
  const std::string& account() const { return account_; }
  // The next mark of this window's messages.
  std::string next_mark() { return "soak-" + name_ + "-" + std::to_string(++marks_); }
  const std::string& failure() const { return failure_; }
  DesktopSession& session() { return *session_; }
  ChatFlow& flow() { return *flow_; }

  json page(const std::string& ready, const std::string& body = "done(true);") {
    return session_->run(std::string(kPageHelpers) + kSoakHelpers + interface_e2e::when(ready, body));
  }

  std::string token() { return session_->invoke("cloud_session_load")["value"].value("token", ""); }

  // Ends the program at once (as a crash would) and starts it again on the same data.
  bool kill_and_restart() {
    const int pid = session_->program_pid();
    if (pid > 0) ::kill(pid, SIGKILL);
    flow_.reset();
    session_.reset();
    start(Entry::Stored);
    return failure_.empty();
  }

  // The program's processes' summed resident memory.
  double memory_mib() {
    const int pid = session_->program_pid();
    return pid > 0 ? tree_rss_mib(pid) : 0;
  }

 private:
  enum class Entry { SignUp, SignIn, Stored };

  Window(std::string name, std::string account, std::string email)
      : name_(std::move(name)), account_(std::move(account)), email_(std::move(email)), app_data_("soak-app-data") {}

  void start(Entry entry) {
    if (launch(entry)) enter(entry);
  }

  // Starts the program on this window's data; false, with why, when it did not start.
  bool launch(Entry entry) {
    failure_.clear();
    {
      core::env::ScopedOverride app_data("APP_DATA_DIR", app_data_.path().string());
      if (entry == Entry::SignUp) write_fake_model_settings(account_);
      session_.emplace(TAMSU_DESKTOP_E2E_BIN, std::vector<std::pair<std::string, std::string>>{
                                                  {"TAMSU_CLOUD_API_BASE", kCloud}, {"TAMSU_EDITION", "cloud"}});
    }
    flow_.emplace(*session_);
    if (!session_->ready()) failure_ = "WebKitWebDriver did not start " + name_;
    return failure_.empty();
  }

  // Takes the started program to its workspace; a sign-up sends its form holding `turn`, when given.
  void enter(Entry entry, std::mutex* turn = nullptr) {
    bool in = false;
    if (entry == Entry::SignUp) {
      in = fill_sign_up(*flow_, email_) && send_sign_up(turn) &&
           flow_->when("q('.app-workspace-host:not([hidden]) textarea[aria-label=Message]')") == json(true);
    } else if (entry == Entry::SignIn) {
      in = flow_->type("input[type=email]", email_) && flow_->type("input[type=password]", "long enough") &&
           flow_->click("button[aria-label='Sign in']") &&
           flow_->when("q('.app-workspace-host:not([hidden]) textarea[aria-label=Message]')") == json(true);
    } else {
      in = flow_->when("q('.app-workspace-host:not([hidden]) textarea[aria-label=Message]')") == json(true);
    }
    if (!in) failure_ = name_ + " did not reach the workspace: " + flow_->shown();
  }

  // Names this window's account to the cloud and sends the filled sign-up form; true once the cloud holds it.
  bool send_sign_up(std::mutex* turn) {
    std::unique_lock<std::mutex> held;
    if (turn) held = std::unique_lock(*turn);
    FakeCloudProcess& cloud = FakeCloudProcess::shared();
    if (!cloud.get("/__fake/next-account?id=" + account_) || !flow_->click("button[aria-label='Create account']"))
      return false;
    for (int i = 0; i < 300; ++i) {
      for (const json& a : list_at(cloud.get("/__fake/state").value_or(json()), "accounts"))
        if (text_at(a, "accountId") == account_) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string name_, account_, email_;
  int marks_ = 0;
  testing::TempDir app_data_;
  std::optional<DesktopSession> session_;
  std::optional<ChatFlow> flow_;
  std::string failure_;
};

// A conversation of the run, as each member's window opens it.
struct Chat {
  std::string key;    // "group" or "<a>-<b>"
  std::string cloud;  // the cloud's conversation id
  std::set<std::string> members;
};

class Run {
 public:
  explicit Run(Options options) : options_(options), random_(options.seed) {}

  Figures go() {
    FakeCloudProcess& cloud = FakeCloudProcess::shared();
    if (!cloud.get("/__fake/reset")) return failed("the fake cloud did not start");
    picture_ = std::filesystem::temp_directory_path() / ("soak-picture-" + std::to_string(::getpid()) + ".png");
    kill_picture_ = std::filesystem::temp_directory_path() / ("soak-kill-" + std::to_string(::getpid()) + ".png");
    {
      std::ofstream out(picture_, std::ios::binary);
      out << noise_png(64, 48, 7);
      std::ofstream kill(kill_picture_, std::ios::binary);
      kill << noise_png(64, 48, 8);
    }
    const std::vector<std::tuple<std::string, std::string, std::string>> people = {
        {"ada", "acct_soak_ada00001", "ada@example.test"},
        {"bob", "acct_soak_bob00001", "bob@example.test"},
        {"cy", "acct_soak_cy000001", "cy@example.test"}};
    windows_ = Window::sign_up_together(people);
    for (const auto& w : windows_) {
      if (!w->failure().empty()) return failed(w->failure());
      accounts_[w->name()] = w->account();
    }
    if (!make_chats()) return figures_;
    say("set up: three windows, the group and three direct chats");

    const auto start = Clock::now();
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (auto& w : windows_) senders.emplace_back([this, &w, &stop] { send_loop(*w, stop); });
    std::thread faults([this, &stop, start] { fault_loop(stop, start); });
    std::optional<std::thread> second;
    bool second_started = false;
    bool measured = false;
    while (Clock::now() - start < options_.duration) {
      std::this_thread::sleep_for(1s);
      if (options_.second_device && !second_started && Clock::now() - start >= *options_.second_device) {
        second_started = true;
        // Ada's second device signs in and sends too.
        second.emplace([this, &stop] {
          auto window = std::make_unique<Window>("ada2", accounts_.at("ada"), "ada@example.test", false);
          Window& late = *window;
          {
            std::lock_guard lock(mutex_);
            late_ = std::move(window);
          }
          if (late.failure().empty()) {
            send_loop(late, stop);
          } else {
            note(late.failure());
          }
        });
      }
      if (!measured && Clock::now() - start >= 10min) {
        measured = true;
        for (auto& w : windows_) figures_.memory_mib[w->name()].first = w->memory_mib();
        // The second device too, once it has signed in.
        std::lock_guard lock(mutex_);
        if (late_) figures_.memory_mib[late_->name()].first = late_->memory_mib();
      }
    }
    stop = true;
    for (auto& t : senders) t.join();
    faults.join();
    if (second) second->join();
    if (late_) windows_.push_back(std::move(late_));
    for (auto& w : windows_)
      if (!measured || !figures_.memory_mib.count(w->name())) figures_.memory_mib[w->name()].first = w->memory_mib();
    say("sends and faults stopped; waiting for every window to catch up");
    catch_up();
    check();
    for (auto& w : windows_) figures_.memory_mib[w->name()].second = w->memory_mib();
    std::filesystem::remove(picture_);
    std::filesystem::remove(kill_picture_);
    return figures_;
  }

 private:
  Figures failed(const std::string& why) {
    figures_.problems.push_back(why);
    return figures_;
  }

  void say(const std::string& line) {
    if (options_.verbose) std::fprintf(stderr, "[soak] %s\n", line.c_str());
  }

  Window* window_of(const std::string& name) {
    for (auto& w : windows_)
      if (w->name() == name) return w.get();
    return nullptr;
  }

  // The group (made by cy's other device) and the direct chats, each opened by a device of its first member.
  bool make_chats() {
    std::map<std::string, OtherDevice> devices;
    for (auto& w : windows_) devices[w->name()].use(w->token(), w->account());
    cy_token_ = window_of("cy")->token();
    for (const auto& [a, b] :
         std::vector<std::pair<std::string, std::string>>{{"ada", "bob"}, {"ada", "cy"}, {"bob", "cy"}}) {
      if (!become_contacts(devices[b], window_of(a)->token(), accounts_[a])) {
        failed(a + " and " + b + " did not become contacts");
        return false;
      }
      const std::string session =
          "session:direct-person:" + std::min(accounts_[a], accounts_[b]) + ":" + std::max(accounts_[a], accounts_[b]);
      const json opened = devices[a].call("POST", "/v2/chat/conversations",
                                          {{"kind", "direct"},
                                           {"member_account_ids", {accounts_[b]}},
                                           {"client_session_id", session},
                                           {"client_operation_id", a + " opens " + b}});
      const std::string id =
          opened.is_object() && opened.contains("conversation") ? opened["conversation"].value("id", "") : "";
      if (id.empty() || !devices[a].say(id, "hello-" + a + "-" + b, "Hello " + b + ", " + a + " here")) {
        failed("the direct chat " + a + "-" + b + " did not open");
        return false;
      }
      chats_.push_back({a + "-" + b, id, {a, b}});
    }
    const std::string group = "group:soak";
    const json made = devices["cy"].call("POST", "/v2/chat/conversations",
                                         {{"kind", "group"},
                                          {"member_account_ids", {accounts_["ada"], accounts_["bob"]}},
                                          {"client_session_id", group},
                                          {"client_operation_id", "cy makes the soak group"}});
    if (!made.contains("conversation")) {
      failed("the group did not open");
      return false;
    }
    const std::string conversation = made["conversation"].value("id", "");
    if (!devices["cy"].say(conversation, "soak-invite",
                           group_envelope("group-invite", group, members(), {{"groupTitle", "Soak"}}))) {
      failed("the group's invitation was refused");
      return false;
    }
    chats_.push_back({"group", conversation, {"ada", "bob", "cy"}});
    return true;
  }

  // The group's members, its maker first.
  std::vector<std::pair<std::string, std::string>> members() {
    return {{accounts_["cy"], "cy"}, {accounts_["ada"], "ada"}, {accounts_["bob"], "bob"}};
  }

  // Opens `chat` in `w`; true once its composer is there.
  bool open(Window& w, const Chat& chat) {
    if (chat.key == "group") {
      if (!w.flow().channel("Contact")) return false;
      // The space opens on its first click and folds on the next: its chat's row opens it once it shows.
      return w.page("space('Soak')", "if (!row('Soak')) space('Soak').click(); done(true);") == json(true) &&
             w.page("row('Soak')", "row('Soak').click(); done(true);") == json(true) &&
             w.page("q('.app-workspace-host:not([hidden]) textarea[aria-label=Message]')") == json(true);
    }
    std::string other;
    for (const auto& m : chat.members)
      if (m != w.person()) other = m;
    return w.flow().channel("Contact") &&
           w.page("personRow(" + json(other).dump() + ")",
                  "personRow(" + json(other).dump() + ").click(); done(true);") == json(true);
  }

  // One message from `w` into `chat`, with a picture or not; the mark once the window shows it as its own.
  std::optional<std::string> send(Window& w, const Chat& chat, bool picture) {
    const std::string mark = w.next_mark();
    if (!open(w, chat)) return std::nullopt;
    if (picture) {
      if (w.session().run(std::string(kPageHelpers) + paste_file(picture_)) != json(true)) return std::nullopt;
      if (w.page("q('.tamsu-composer-thumb') || q('[aria-label^=\"Remove \"]')") != json(true)) return std::nullopt;
    }
    if (!w.flow().type("textarea[aria-label=Message]", mark + (picture ? " with a picture" : ""))) return std::nullopt;
    if (!w.flow().click("button.tamsu-send")) return std::nullopt;
    if (w.page("transcript().includes(" + json(mark).dump() + ")") != json(true)) return std::nullopt;
    return mark;
  }

  void accepted(Window& w, const Chat& chat, const std::string& mark) {
    std::lock_guard lock(mutex_);
    sent_.push_back({w.name(), chat.key, mark});
    figures_.sent += 1;
  }

  void send_loop(Window& w, std::atomic<bool>& stop) {
    std::mt19937 random(options_.seed * 31 + static_cast<unsigned>(std::hash<std::string>()(w.name())));
    std::vector<const Chat*> mine;
    for (const auto& c : chats_)
      if (c.members.count(w.person())) mine.push_back(&c);
    bool reloaded = false, killed = false;
    const auto start = Clock::now();
    while (!stop) {
      const int gap = std::uniform_int_distribution<int>(options_.min_gap_s * 1000, options_.max_gap_s * 1000)(random);
      for (int slept = 0; slept < gap && !stop; slept += 100) std::this_thread::sleep_for(100ms);
      if (stop) break;
      const Chat& chat = *mine[std::uniform_int_distribution<std::size_t>(0, mine.size() - 1)(random)];
      const bool picture = std::uniform_int_distribution<int>(0, 3)(random) == 0;
      const auto elapsed = Clock::now() - start;
      // Bob's window is killed once mid-send, in the group, a third of the way in: its picture is on its way up.
      if (w.name() == "bob" && !killed && elapsed > options_.duration / 3) {
        killed = true;
        kill_mid_send(w, chats_.back());
        continue;
      }
      const bool reload = options_.reload_every_s ? std::uniform_int_distribution<int>(
                                                        0, *options_.reload_every_s)(random) < options_.max_gap_s
                                                  : (w.name() == "cy" && !reloaded && elapsed > options_.duration / 2);
      if (reload) {
        reloaded = true;
        say(w.name() + " reloads");
        if (!w.flow().reload()) note(w.name() + " did not come back from a reload");
        continue;
      }
      if (const auto mark = send(w, chat, picture)) {
        accepted(w, chat, *mark);
        say(w.name() + " sent " + *mark + " to " + chat.key);
      } else {
        say(w.name() + " could not send to " + chat.key + ": " + w.flow().shown().substr(0, 200));
      }
    }
  }

  void kill_mid_send(Window& w, const Chat& chat) {
    const std::string mark = w.next_mark();
    if (options_.kill_during_upload)
      call_cloud("POST", "/__fake/script",
                 {{"method", "POST"},
                  {"accountId", w.account()},
                  {"path", "/v1/cloud/attachments/multipart/initiate"},
                  {"delayMs", 30000},
                  {"times", 1}});
    if (open(w, chat) && w.session().run(std::string(kPageHelpers) + paste_file(kill_picture_)) == json(true) &&
        w.page("q('.tamsu-composer-thumb') || q('[aria-label^=\"Remove \"]')") == json(true) &&
        w.flow().type("textarea[aria-label=Message]", mark + " killed mid-send") &&
        w.flow().click("button.tamsu-send")) {
      // Once the window shows the message as its own, it has accepted it.
      if (w.page("transcript().includes(" + json(mark).dump() + ")") == json(true)) accepted(w, chat, mark);
    }
    say(w.name() + " is killed mid-send (" + mark + ")");
    if (!w.kill_and_restart()) note(w.failure());
    // The group goes on without the killed window: a screenful and more of lines from cy's other device, so
    // that whatever the kill left of its message is above the rows drawn at the end of the transcript (and
    // within the newest page of it the window reads).
    OtherDevice phone;
    phone.use(cy_token_, accounts_.at("cy"));
    for (int i = 1; i <= 15; ++i)
      phone.say(chat.cloud, "soak-busy-" + std::to_string(i),
                group_envelope("group-message", "group:soak", members(),
                               {{"message",
                                 {{"id", "soak-busy-" + std::to_string(i)},
                                  {"senderAccountId", accounts_.at("cy")},
                                  {"text", "cy's phone, line " + std::to_string(i)},
                                  {"createdAtMs", now_ms()}}}}));
  }

  void note(const std::string& problem) {
    std::lock_guard lock(mutex_);
    figures_.problems.push_back(problem);
  }

  // The faults, each once at evenly spread times (the short form) or at random (the long run).
  void fault_loop(std::atomic<bool>& stop, Clock::time_point start) {
    std::mt19937 random(options_.seed * 7 + 3);
    // Every socket dropped at once comes last of all, after the sends (see catch_up); the others in between.
    const std::vector<std::string> kinds = {"stall-sync", "new-device", "503", "drop-request"};
    std::vector<std::pair<Clock::duration, std::string>> plan;
    if (!options_.fault_every_s) {
      // Once each, in the middle three fifths of the run, the stall first so that it ends before the sends do.
      const auto span = options_.duration * 3 / 5;
      for (std::size_t i = 0; i < kinds.size(); ++i)
        plan.push_back(
            {options_.duration / 5 + span * static_cast<long>(i) / static_cast<long>(kinds.size()), kinds[i]});
    }
    std::size_t next = 0;
    auto due = Clock::now() + std::chrono::seconds(options_.fault_every_s.value_or(0));
    while (!stop) {
      std::this_thread::sleep_for(200ms);
      std::string kind;
      if (!options_.fault_every_s) {
        if (next < plan.size() && Clock::now() - start >= plan[next].first) kind = plan[next++].second;
      } else if (Clock::now() >= due) {
        // Every socket dropped is one more kind here; the sends must end with no fault left running.
        const std::size_t pick = std::uniform_int_distribution<std::size_t>(0, kinds.size())(random);
        kind = pick < kinds.size() ? kinds[pick] : "drop-sockets";
        if (Clock::now() - start + options_.stall > options_.duration && kind == "stall-sync") kind = "503";
        due = Clock::now() + std::chrono::seconds(std::uniform_int_distribution<int>(
                                 *options_.fault_every_s / 2, *options_.fault_every_s * 3 / 2)(random));
      }
      if (kind.empty()) continue;
      inject(kind);
    }
  }

  void inject(const std::string& kind) {
    say("fault: " + kind);
    const auto now = Clock::now();
    Clock::time_point ends = now;
    if (kind == "503") {
      call_cloud("POST", "/__fake/script",
                 {{"path", "/v2/"},
                  {"prefix", true},
                  {"status", 503},
                  {"times", 4},
                  {"body", {{"errorCode", "server_error"}, {"message", "Unavailable."}}}});
    } else if (kind == "drop-request") {
      call_cloud(
          "POST", "/__fake/script",
          {{"method", "POST"}, {"path", "/v2/chat/conversations/"}, {"prefix", true}, {"drop", true}, {"times", 1}});
    } else if (kind == "stall-sync") {
      call_cloud("POST", "/__fake/script",
                 {{"method", "GET"}, {"path", "/v2/chat/sync"}, {"delayMs", options_.stall.count()}, {"times", 1}});
      ends = now + options_.stall;
    } else if (kind == "drop-sockets") {
      call_cloud("POST", "/__fake/drop-sockets", json::object());
    } else if (kind == "new-device") {
      // Another device of ada signs in: each of ada's windows hears of it.
      call_cloud("POST", "/v1/cloud/auth/login",
                 {{"email", "ada@example.test"},
                  {"password", "long enough"},
                  {"device", {{"keyAlgorithm", "p256"}, {"publicKey", "k"}}}});
    }
    std::lock_guard lock(mutex_);
    figures_.faults += 1;
    last_fault_end_ = std::max(last_fault_end_, ends);
  }

  // The last fault drops every open socket at once, then cy's other device writes into the group: each
  // window's time from there to its stream's head (a window that does not get there in two minutes is stuck).
  void catch_up() {
    while (Clock::now() < last_fault_end_) std::this_thread::sleep_for(200ms);
    inject("drop-sockets");
    OtherDevice phone;
    phone.use(window_of("cy")->token(), accounts_["cy"]);
    const std::string last = group_envelope("group-message", "group:soak", members(),
                                            {{"message",
                                              {{"id", "soak-final"},
                                               {"senderAccountId", accounts_["cy"]},
                                               {"text", "soak-cy-0 after the last fault"},
                                               {"createdAtMs", now_ms()}}}});
    const auto from = Clock::now();
    if (!phone.say(chats_.back().cloud, "soak-final", last))
      figures_.problems.push_back("the last message was refused");
    for (auto& w : windows_) {
      bool caught = false;
      while (!caught && Clock::now() - from < 120s) {
        const json heads = at(FakeCloudProcess::shared().get("/__fake/state").value_or(json::object()), "streamHeads");
        const json cursor = at(w->session().invoke("desktop_chat_sync_cursor", {{"accountId", w->account()}}), "value");
        caught = number_at(cursor, "lastStreamSeq", -1) >= number_at(heads, w->account());
        if (!caught) std::this_thread::sleep_for(100ms);
      }
      if (caught) {
        figures_.catch_up_s.push_back(std::chrono::duration<double>(Clock::now() - from).count());
      } else {
        figures_.stuck += 1;
        figures_.problems.push_back(w->name() + " did not reach its stream's head");
      }
    }
  }

  // What each window holds of one chat, its marks in order: the chat-sync cache for a direct chat, the
  // conversation store for the group (which its transcript reads).
  std::vector<std::string> held(Window& w, const Chat& chat) {
    std::vector<std::pair<long, std::string>> ordered;
    if (chat.key == "group") {
      for (const json& m : group_rows(w))
        for (const auto& mark : marks_in(text_at(m, "contentText")))
          ordered.push_back({number_at(m, "createdAtMs"), mark});
    } else {
      long after = 0;
      for (int pages = 0; pages < 100; ++pages) {
        const json page = at(
            w.session().invoke(
                "desktop_chat_sync_messages_page",
                {{"accountId", w.account()}, {"conversationId", chat.cloud}, {"afterSequence", after}, {"limit", 200}}),
            "value");
        for (const json& m : list_at(page, "messages"))
          for (const auto& mark : marks_in(message_text(m)))
            ordered.push_back({number_at(m, "conversation_sequence"), mark});
        if (at(page, "hasMore") != json(true) || !at(page, "nextAfterSequence").is_number()) break;
        after = number_at(page, "nextAfterSequence");
      }
    }
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (const auto& [_, mark] : ordered) out.push_back(mark);
    return out;
  }

  // The group's stored rows in `w`, newest first, a page at a time, each page in its own order.
  json group_rows(Window& w) {
    json rows = json::array();
    json before = nullptr;
    for (int pages = 0; pages < 100; ++pages) {
      json args = {{"sessionId", "group:soak"}, {"limit", 200}};
      if (!before.is_null()) args["beforeSequenceNum"] = before;
      const json page = at(w.session().invoke("desktop_canonical_session_messages", args), "value");
      for (const json& m : list_at(page, "messages")) rows.push_back(m);
      if (at(page, "hasOlder") != json(true) || !at(page, "oldestSequenceNum").is_number()) break;
      before = at(page, "oldestSequenceNum");
    }
    return rows;
  }

  // The status of the group's stored row that carries `mark`, or "none".
  std::string stored_status(Window& w, const std::string& mark) {
    for (const json& m : group_rows(w))
      for (const auto& found : marks_in(text_at(m, "contentText")))
        if (found == mark) return text_at(m, "status");
    return "none";
  }

  // Whether the chat open in `w` shows `mark`'s row with Retry, read up from the end a half screen at a time
  // as a user scrolls (the list draws only the rows near what it shows) to the top and its oldest page.
  bool shows_failed(Window& w, const std::string& mark) {
    const std::string found =
        "[...document.querySelectorAll('[role=log] article.tamsu-row')].some((r) => r.innerText.includes(" +
        json(mark).dump() + ") && r.innerText.includes('Retry'))";
    if (w.page("q('[role=log] article.tamsu-row')") != json(true)) return false;
    // A wheel turn up and the place it scrolls to, then a wait until rows stand in view (a busy list draws the
    // rows of a new place late); at the top only the wheel asks for the next older page.
    const std::string step =
        std::string(kPageHelpers) +
        "const log = q('[role=log][aria-label=\"Conversation messages\"]');"
        " if (!log) { done(null); } else if (" +
        found +
        ") { done(true); } else { const top = log.scrollTop;"
        " log.dispatchEvent(new WheelEvent('wheel', {deltaY: -log.clientHeight / 2, bubbles: true}));"
        " log.scrollTop = Math.max(0, top - log.clientHeight / 2);"
        " const box = log.getBoundingClientRect(); const started = Date.now();"
        " const inView = () => [...log.querySelectorAll('article.tamsu-row')].some((r) => {"
        " const b = r.getBoundingClientRect(); return b.bottom > box.top && b.top < box.bottom; });"
        " const settle = () => (inView() || Date.now() - started > 1000 ? done(top) : setTimeout(settle, 50));"
        " setTimeout(settle, 50); }";
    // At the top, older pages are read in and move it down; twenty steps there with nothing more is the start.
    for (int steps = 0, at_top = 0; steps < 3000 && at_top < 20; ++steps) {
      const json seen = w.session().run(step);
      if (seen == json(true)) return true;
      if (!seen.is_number()) return false;
      at_top = seen.get<double>() < 1 ? at_top + 1 : 0;
    }
    return false;
  }

  void check() {
    const json state = FakeCloudProcess::shared().get("/__fake/state").value_or(json::object());
    std::map<std::string, std::vector<std::string>> in_cloud;  // chat key -> marks in sequence order
    std::map<std::string, int> cloud_count;
    for (const auto& chat : chats_) {
      std::vector<std::pair<long, std::string>> ordered;
      for (const json& m : list_at(state, "messages"))
        if (text_at(m, "conversation_id") == chat.cloud)
          for (const auto& mark : marks_in(message_text(m))) ordered.push_back({place_of(m), mark});
      std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [_, mark] : ordered) {
        if (cloud_count[mark]++ == 0) {
          in_cloud[chat.key].push_back(mark);
        } else {
          figures_.duplicated += 1;
          figures_.problems.push_back("the cloud holds " + mark + " twice");
        }
      }
      figures_.accepted += static_cast<int>(in_cloud[chat.key].size());
    }
    // Every message a window accepted reached the cloud or shows as failed with Retry.
    for (const auto& s : sent_) {
      if (cloud_count.count(s.mark)) continue;
      Window* w = window_of(s.window);
      const Chat* chat = nullptr;
      for (const auto& c : chats_)
        if (c.key == s.chat) chat = &c;
      if (w && chat && open(*w, *chat) && shows_failed(*w, s.mark)) {
        figures_.failed_shown += 1;
      } else {
        figures_.lost += 1;
        figures_.problems.push_back(
            s.mark + " from " + s.window + " is neither in the cloud nor shown as failed" +
            (w && s.chat == "group" ? " (its stored row: " + stored_status(*w, s.mark) + ")" : std::string()));
      }
    }
    // Every member's window holds each of its chats' cloud messages once, in the cloud's order, and shows the latest.
    for (auto& w : windows_) {
      const std::string person = w->person();
      for (const auto& chat : chats_) {
        if (!chat.members.count(person)) continue;
        const auto want = in_cloud[chat.key];
        const auto got = held(*w, chat);
        std::map<std::string, int> seen;
        for (const auto& mark : got) seen[mark] += 1;
        for (const auto& mark : want) {
          if (!seen.count(mark)) {
            figures_.lost += 1;
            figures_.problems.push_back(w->name() + " lacks " + mark + " of " + chat.key);
          } else if (seen[mark] > 1) {
            figures_.duplicated += 1;
            figures_.problems.push_back(w->name() + " holds " + mark + " of " + chat.key + " " +
                                        std::to_string(seen[mark]) + " times");
          }
        }
        std::vector<std::string> order;
        for (const auto& mark : got)
          if (std::find(want.begin(), want.end(), mark) != want.end() &&
              std::find(order.begin(), order.end(), mark) == order.end())
            order.push_back(mark);
        std::vector<std::string> expected;
        for (const auto& mark : want)
          if (seen.count(mark)) expected.push_back(mark);
        for (std::size_t i = 0; i < order.size(); ++i)
          if (order[i] != expected[i]) {
            figures_.out_of_order += 1;
            figures_.problems.push_back(w->name() + " holds " + order[i] + " of " + chat.key + " out of order");
          }
        // The transcript ends with the chat's latest messages, each once.
        if (want.empty() || !open(*w, chat)) continue;
        const std::size_t tail_count = std::min<std::size_t>(3, want.size());
        std::string test = "(() => { const t = transcript(); const at = [";
        for (std::size_t i = want.size() - tail_count; i < want.size(); ++i) test += json(want[i]).dump() + ",";
        test +=
            "].map((m) => [t.indexOf(m), t.lastIndexOf(m)]); return at.every(([a, b], i) => a >= 0 && a === b && (i "
            "=== 0 || at[i - 1][0] < a)); })()";
        if (w->page(test) != json(true)) {
          figures_.lost += 1;
          const json shown = w->page("true", "done(transcript());");
          std::string tail;
          for (std::size_t i = want.size() - tail_count; i < want.size(); ++i) tail += want[i] + " ";
          std::string drawn;
          for (const auto& mark : marks_in(shown.is_string() ? shown.get<std::string>() : "")) drawn += mark + " ";
          figures_.problems.push_back(w->name() + "'s transcript of " + chat.key + " does not end with " + tail +
                                      "once each: it shows " + drawn);
        }
      }
    }
  }

  struct Sent {
    std::string window, chat, mark;
  };

  Options options_;
  std::mt19937 random_;
  std::filesystem::path picture_;
  // A file of its own: a window sends an earlier upload of the same file again without uploading it.
  std::filesystem::path kill_picture_;
  std::vector<std::unique_ptr<Window>> windows_;
  std::unique_ptr<Window> late_;
  std::map<std::string, std::string> accounts_;
  std::string cy_token_;  // for cy's other device
  std::vector<Chat> chats_;
  std::vector<Sent> sent_;
  std::mutex mutex_;
  Clock::time_point last_fault_end_{};
  Figures figures_;
};

// What every run must show: nothing lost, doubled, out of order or stuck.
inline void expect_sound(const Figures& f) {
  EXPECT_EQ(f.lost, 0);
  EXPECT_EQ(f.duplicated, 0);
  EXPECT_EQ(f.out_of_order, 0);
  EXPECT_EQ(f.stuck, 0);
}

inline void print(const Figures& f, std::FILE* out = stdout) {
  std::fprintf(out, "messages sent %d (the cloud holds %d), faults injected %d\n", f.sent, f.accepted, f.faults);
  std::fprintf(out, "lost %d, duplicated %d, out of order %d, stuck windows %d, shown as failed with Retry %d\n",
               f.lost, f.duplicated, f.out_of_order, f.stuck, f.failed_shown);
  const double max = f.catch_up_s.empty() ? 0 : *std::max_element(f.catch_up_s.begin(), f.catch_up_s.end());
  std::fprintf(out, "catch-up after the last fault: median %.1f s, max %.1f s\n", median(f.catch_up_s), max);
  for (const auto& [window, mib] : f.memory_mib)
    std::fprintf(out, "memory of %s: %.1f MiB at 10 min (or the end of the sends), %.1f MiB at the end\n",
                 window.c_str(), mib.first, mib.second);
  for (const auto& p : f.problems) std::fprintf(out, "  problem: %s\n", p.c_str());
}

}  // namespace tamsu::desktop::interface_e2e::soak
