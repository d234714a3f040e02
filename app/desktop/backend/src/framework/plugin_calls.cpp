/*
 * Answers the page's calls to framework facilities such as windows, HTTP, events and updates.
 * invoke first checks the calling window's grant and the list of offered operations, then hands
 * the call to the handler for its facility. Work that may block, such as HTTP transfers and the
 * update check, is posted to the blocking pool and takes the reply with it; the rest is answered
 * on the calling thread. The Updater is created on first need and stopped by the destructor,
 * because its callbacks use this object.
 */
#include "tamsu/desktop/framework/plugin_calls.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "tamsu/desktop/shell/bridge.hpp"
#include "tamsu/desktop/shell/identity.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::desktop::framework {

namespace {

using nlohmann::json;

// What this desktop answers, by facility; the rest of the grant is not offered.
const std::set<std::string, std::less<>>& offered(std::string_view facility) {
  // These sets are function statics, so the reference returned stays valid after the call.
  static const std::set<std::string, std::less<>> app = {
      "bundle_type", "identifier", "name", "version", "framework_version", "register_listener", "remove_listener"};
  static const std::set<std::string, std::less<>> deep_link = {"get_current"};
  static const std::set<std::string, std::less<>> event = {"emit", "emit_to", "listen", "unlisten"};
  static const std::set<std::string, std::less<>> http = {"fetch", "fetch_cancel", "fetch_cancel_body",
                                                          "fetch_read_body", "fetch_send"};
  static const std::set<std::string, std::less<>> webview = {"create_webview_window", "get_all_webviews",
                                                             "webview_position", "webview_size"};
  static const std::set<std::string, std::less<>> window = {"center",
                                                            "close",
                                                            "create",
                                                            "destroy",
                                                            "get_all_windows",
                                                            "hide",
                                                            "inner_position",
                                                            "inner_size",
                                                            "internal_toggle_maximize",
                                                            "is_always_on_top",
                                                            "is_closable",
                                                            "is_decorated",
                                                            "is_enabled",
                                                            "is_focused",
                                                            "is_fullscreen",
                                                            "is_maximizable",
                                                            "is_maximized",
                                                            "is_minimizable",
                                                            "is_minimized",
                                                            "is_resizable",
                                                            "is_visible",
                                                            "minimize",
                                                            "outer_position",
                                                            "outer_size",
                                                            "request_user_attention",
                                                            "scale_factor",
                                                            "set_background_color",
                                                            "set_badge_count",
                                                            "set_focus",
                                                            "set_min_size",
                                                            "set_resizable",
                                                            "set_size",
                                                            "set_theme",
                                                            "show",
                                                            "start_dragging",
                                                            "start_resize_dragging",
                                                            "theme",
                                                            "title",
                                                            "unminimize",
                                                            "current_monitor",
                                                            "primary_monitor",
                                                            "available_monitors",
                                                            "monitor_from_point",
                                                            "cursor_position"};
  static const std::set<std::string, std::less<>> updater = {"check", "download", "download_and_install", "install"};
  // The only resources handed to the page are checked updates and their
  // downloaded packages.
  static const std::set<std::string, std::less<>> resources = {"close"};
  // A facility not named below gets this empty set, so its operations are refused by the same test
  // as an operation that is missing from a known one.
  static const std::set<std::string, std::less<>> none;
  if (facility == "app") return app;
  if (facility == "deep-link") return deep_link;
  if (facility == "event") return event;
  if (facility == "http") return http;
  if (facility == "webview") return webview;
  if (facility == "window") return window;
  if (facility == "updater") return updater;
  if (facility == "resources") return resources;
  return none;
}

json to_json(const core::json::Value& value) { return value.to_tree(); }

std::string not_available(std::string_view op) { return std::string(op) + " is not available on this desktop"; }

// A call that names no window, or gives a label that is not a string, is meant for the window it
// came from.
std::string target_label(const json& args, const std::string& caller) {
  if (args.is_object() && args.contains("label") && args["label"].is_string()) return args["label"].get<std::string>();
  return caller;
}

}  // namespace

// Lists what the configuration grants but offered does not contain, in the form
// "facility|operation". Such a call passes the grant check in invoke and is then rejected as not
// available.
std::vector<std::string> unavailable_operations(const app_config::Config& config) {
  std::vector<std::string> out;
  for (const auto& [facility, ops] : config.operations) {
    for (const auto& op : ops) {
      if (!offered(facility).contains(op)) out.push_back(facility + "|" + op);
    }
  }
  return out;
}

PluginCalls::PluginCalls(const app_config::Config& config, shell::App& app, FrameworkHost& host,
                         updater::ReleaseSettings release)
    : config_(config), app_(app), host_(host), http_(config), release_(std::move(release)) {}

PluginCalls::~PluginCalls() {
  // Stopping here ends the updater's thread while host_ still exists, which the download events
  // need. Without an updater there is nothing to stop.
  if (updater_) updater_->stop();
}

// Created at the first updater or resource call that needs it. It is shared so that a posted check
// can hold it for as long as it runs.
updater::Updater& PluginCalls::updater() {
  if (!updater_)
    updater_ = std::make_shared<updater::Updater>(release_, std::string(shell::kVersion), app_.executable());
  return *updater_;
}

// Leads to one answer through reply, given here or by the handler it is passed to. The raw
// arguments are converted after both checks have passed.
void PluginCalls::invoke(std::string_view name, const core::json::Value& raw, const std::string& window_label,
                         shell::CommandReply reply) {
  if (auto refused = app_config::check_grant(config_, window_label, name)) {
    reply.reject(*refused);
    return;
  }
  // What follows the prefix is split at the first bar, so "window|show" gives the facility
  // "window" and the operation "show". Without a bar, both parts become the whole text, and the
  // lookup below rejects the call.
  const std::string_view rest = name.substr(kPluginPrefix.size());
  const std::string facility(rest.substr(0, rest.find('|')));
  const std::string op(rest.substr(rest.find('|') + 1));
  if (!offered(facility).contains(op)) {
    reply.reject(not_available(op));
    return;
  }
  const json args = to_json(raw);
  if (facility == "http") return http_op(op, args, std::move(reply));
  if (facility == "window") return window_op(op, args, window_label, reply);
  if (facility == "updater") return updater_op(op, args, window_label, std::move(reply));
  if (facility == "resources") {
    // A missing or unsuitable id is ignored and still answered with null, without creating an
    // updater just to close nothing.
    if (args.contains("rid") && args["rid"].is_number_unsigned()) updater().close(args["rid"].get<std::uint32_t>());
    reply.resolve_null();
    return;
  }
  if (facility == "webview") return webview_op(op, args, window_label, reply);
  if (facility == "app") {
    if (op == "version")
      reply.resolve(std::string(shell::kVersion));
    else if (op == "name")
      reply.resolve(std::string(shell::kProductName));
    else if (op == "identifier")
      reply.resolve(std::string(shell::application_identifier()));
    else if (op == "framework_version")
      reply.resolve("webkitgtk-4.1");
    else if (op == "bundle_type")
      reply.resolve("deb");
    else
      reply.resolve_null();
    return;
  }
  if (facility == "deep-link") {
    const auto links = host_.start_links();
    // No start links are answered as null and not as an empty list.
    reply.resolve(links.empty() ? json(nullptr) : json(links));
    return;
  }
  // event
  if (op == "listen") {
    // The page gets a fresh number and nothing is stored for it, which is why unlisten below has
    // nothing to remove.
    reply.resolve(next_listener_++);
    return;
  }
  if (op == "unlisten") {
    reply.resolve_null();
    return;
  }
  // The other facilities have returned by now and listen and unlisten are done, so what remains is
  // emit or emit_to. Both are limited to names with the application's own prefix.
  const std::string event = args.value("event", std::string());
  if (!event.starts_with("tamsu://")) {
    reply.reject("events between windows are named tamsu://…");
    return;
  }
  // A missing payload is sent as null.
  const json payload = args.contains("payload") ? args["payload"] : json(nullptr);
  // emit goes through the application and takes no target; emit_to passes on the target, which is
  // an empty text if the call names none.
  const bool sent =
      op == "emit" ? app_.emit(event, payload) : host_.emit_to(args.value("target", std::string()), event, payload);
  if (sent)
    reply.resolve_null();
  else
    reply.reject("the event could not be sent");
}

// Handles listing, creating and destroying here and leaves the other operations to host_. It and
// webview_op call each other for shared operations, but the names they pass on are not passed
// back, so the calls end.
void PluginCalls::window_op(std::string_view op, const json& args, const std::string& caller,
                            shell::CommandReply& reply) {
  if (op == "get_all_windows") {
    json labels = json::array();
    for (auto* w : app_.windows()) labels.push_back(std::string(w->label()));
    reply.resolve(labels);
    return;
  }
  if (op == "create") return webview_op("create_webview_window", args, caller, reply);
  // Both names destroy the window. destroy_window reports its own error for the label, so these
  // come before the lookup below.
  if (op == "destroy" || op == "close") {
    const std::string label = target_label(args, caller);
    if (auto error = app_.destroy_window(label))
      reply.reject(*error);
    else
      reply.resolve_null();
    return;
  }
  // The window is looked up first, so the page is told which label was not found.
  const std::string label = target_label(args, caller);
  if (app_.window(label) == nullptr) {
    reply.reject("window not found: " + label);
    return;
  }
  // Stays null when the operation has no value to give, and the call then resolves with null.
  json out = nullptr;
  if (auto error = host_.operate(label, op, args, out))
    reply.reject(*error);
  else
    reply.resolve(out);
}

// Position and size are those of the window's inner area, so they are answered by window_op. What
// remains after these is the creation of a window.
void PluginCalls::webview_op(std::string_view op, const json& args, const std::string& caller,
                             shell::CommandReply& reply) {
  if (op == "get_all_webviews") {
    json labels = json::array();
    for (auto* w : app_.windows()) labels.push_back(std::string(w->label()));
    reply.resolve(labels);
    return;
  }
  if (op == "webview_position" || op == "webview_size") {
    return window_op(op == "webview_size" ? "inner_size" : "inner_position", args, caller, reply);
  }
  // The settings may come nested under "options" or directly as the arguments. A value under
  // "options" that is not an object is ignored.
  const json options = args.contains("options") && args["options"].is_object() ? args["options"] : args;
  shell::WindowSpec spec;
  // The label decides what the new window may call, since invoke checks grants by it. An empty
  // label or one outside the granted list is therefore refused.
  spec.label = options.value("label", std::string());
  if (spec.label.empty() || std::find(config_.granted_labels.begin(), config_.granted_labels.end(), spec.label) ==
                                config_.granted_labels.end()) {
    reply.reject("a window needs one of the granted labels");
    return;
  }
  // Only the application's own page: a query and fragment after index.html.
  const std::string url = options.value("url", std::string("index.html"));
  // The address must begin with the page's name, with or without a slash, and may not contain a
  // scheme separator anywhere, not even in its query.
  if (!(url.starts_with("index.html") || url.starts_with("/index.html")) || url.find("://") != std::string::npos) {
    reply.reject("a window shows only the application's own page");
    return;
  }
  // The leading slash is dropped before joining, so "index.html?view=a" and "/index.html?view=a"
  // give the same address.
  spec.url = std::string(shell::kAppOrigin) + "/" + (url.starts_with("/") ? url.substr(1) : url);
  spec.title = options.value("title", std::string(shell::kProductName));
  // Settings that are left out get these defaults: 800 by 600, no minimum size, not centred,
  // resizable, decorated, opaque and visible.
  spec.width = options.value("width", 800);
  spec.height = options.value("height", 600);
  spec.min_width = options.value("minWidth", 0);
  spec.min_height = options.value("minHeight", 0);
  spec.centered = options.value("center", false);
  spec.resizable = options.value("resizable", true);
  spec.decorated = options.value("decorations", true);
  spec.transparent = options.value("transparent", false);
  spec.visible = options.value("visible", true);
  // Any text other than "dark" or "light", including none, follows the system.
  const std::string theme = options.value("theme", std::string());
  spec.theme = theme == "dark"    ? shell::WindowTheme::Dark
               : theme == "light" ? shell::WindowTheme::Light
                                  : shell::WindowTheme::System;
  if (auto error = app_.create_window(spec))
    reply.reject(*error);
  else
    reply.resolve_null();
}

// Opening and cancelling are done on the calling thread; sending and reading wait for the network
// and go to the pool. reply is taken by value because it has to outlive this call in those cases.
void PluginCalls::http_op(std::string_view op, const json& args, shell::CommandReply reply) {
  enum class Step { Send, SendWithBody, ReadBody };
  // Runs one step on the pool and turns its result into the answer: a JSON value resolves, an
  // error text rejects.
  const auto blocking = [this](Step step, std::uint32_t rid, shell::CommandReply answer) {
    tools::post_blocking([this, step, rid, reply = std::move(answer)]() mutable {
      auto result = step == Step::Send           ? http_.send(rid)
                    : step == Step::SendWithBody ? http_.send_with_body(rid)
                                                 : http_.read_body(rid);
      if (auto* value = std::get_if<json>(&result))
        reply.resolve(*value);
      else
        reply.reject(std::get<std::string>(result));
    });
  };
  if (op == "fetch") {
    // Opening does no network work, so bad arguments are rejected at once. Without "send" the
    // answer is the bare number, for use in later calls; with it, the answer is the response head,
    // which contains the number.
    auto opened = http_.open(args);
    if (auto* rid = std::get_if<std::uint32_t>(&opened)) {
      // Sent with its body's first piece in the same call: one message instead of three.
      if (args.value("send", false))
        blocking(Step::SendWithBody, *rid, std::move(reply));
      else
        reply.resolve(*rid);
    } else {
      reply.reject(std::get<std::string>(opened));
    }
    return;
  }
  // Both cancel names do the same. They run here and not on the pool, so a cancellation does not
  // have to wait for a thread that a stalled request may be occupying.
  const bool cancelling = op == "fetch_cancel" || op == "fetch_cancel_body";
  // When a fetch is sent in the same call, the page learns its number with the response head and
  // not before. The key it chose lets it cancel in the meantime. A key that is not in use still
  // resolves.
  if (cancelling && args.contains("key") && args["key"].is_string()) {
    http_.cancel_key(args["key"].get<std::string>());
    reply.resolve_null();
    return;
  }
  const json rid_value = args.contains("rid") ? args["rid"] : json(nullptr);
  // A missing id has become null above and is caught here together with negative numbers and
  // texts.
  if (!rid_value.is_number_unsigned()) {
    reply.reject("the request id is missing");
    return;
  }
  const auto rid = rid_value.get<std::uint32_t>();
  if (cancelling) {
    http_.cancel(rid);
    reply.resolve_null();
    return;
  }
  // Of the offered operations, sending and reading the body are the two left at this point.
  blocking(op == "fetch_send" ? Step::Send : Step::ReadBody, rid, std::move(reply));
}

void PluginCalls::updater_op(std::string_view op, const json& args, const std::string& caller,
                             shell::CommandReply reply) {
  // Makes sure updater_ is set, as the code below uses the pointer directly.
  updater();
  if (op == "check") {
    // The page checks at every start; a build without a release service answers at once.
    if (!updater_->names_release_service()) {
      reply.reject(updater::kNoReleaseService);
      return;
    }
    // The job holds its own share of the updater, so the object stays alive until the check has
    // finished. An exception from the check becomes a rejection with its text.
    tools::post_blocking([up = updater_, reply = std::move(reply)]() mutable {
      try {
        const auto found = up->check();
        // No newer release is a normal outcome and is answered with null.
        if (!found) {
          reply.resolve_null();
          return;
        }
        const auto& r = found->release;
        // The number stands for the checked update and is what the page passes to download or
        // install later. Missing notes or a missing date are given as null.
        reply.resolve(json{{"rid", found->rid},
                           {"currentVersion", found->current_version},
                           {"version", r.version},
                           {"body", r.notes ? json(*r.notes) : json(nullptr)},
                           {"date", r.pub_date ? json(*r.pub_date) : json(nullptr)}});
      } catch (const std::exception& e) {
        reply.reject(e.what());
      }
    });
    return;
  }
  // Gives no id when the argument is absent, negative or not a number, so each operation can
  // reject with its own message.
  const auto id_of = [&](const char* key) -> std::optional<std::uint32_t> {
    if (!args.contains(key) || !args[key].is_number_unsigned()) return std::nullopt;
    return args[key].get<std::uint32_t>();
  };
  // Holds a copy of the reply, because the original is still needed for the rejections below.
  auto done = [reply](std::optional<std::string> error, const json& answer) mutable {
    if (error)
      reply.reject(*error);
    else
      reply.resolve(answer);
  };
  // Installing takes two ids, the checked update and its downloaded package. If both are missing,
  // the missing update is the one reported.
  if (op == "install") {
    const auto rid = id_of("updateRid");
    const auto package = id_of("bytesRid");
    if (!rid) {
      reply.reject(updater::kNoCheckedUpdate);
      return;
    }
    if (!package) {
      reply.reject(updater::kNoDownloadedUpdate);
      return;
    }
    updater_->start_install(*rid, *package, std::move(done));
    return;
  }
  const auto rid = id_of("rid");
  if (!rid) {
    reply.reject(updater::kNoCheckedUpdate);
    return;
  }
  // The updater's thread ends before this object does (see the destructor).
  auto events = [this, caller, rid = *rid](const json& event) {
    // The event is copied so that the update's number can be added, which lets the page tell
    // several downloads apart. It goes to the window that asked and not to the others.
    json payload = event;
    payload["rid"] = rid;
    host_.emit_to(caller, kUpdateDownloadEvent, payload);
  };
  if (op == "download")
    updater_->start_download(*rid, std::move(events), std::move(done));
  else
    updater_->start_download_and_install(*rid, std::move(events), std::move(done));
}

}  // namespace tamsu::desktop::framework
