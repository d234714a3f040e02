/*
 * Puts the skill library and the community catalogues behind named desktop commands, split into a
 * reading group and a changing group. The asynchronous handlers share one path: arguments are read
 * in the coroutine, copied into a job, and on_pool runs that job away from the runtime while the
 * coroutine waits for its JSON text. Changing commands also build a session reload from the call
 * and the runtime's executor and hand it to the library function with the rest. That reload blocks
 * its calling thread until the runtime has finished the work, so it belongs inside a pool job.
 */
#include "tamsu/desktop/skill_library/commands.hpp"

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/desktop/chat/skill_reload.hpp"
#include "tamsu/desktop/shell/dispatcher.hpp"
#include "tamsu/desktop/skill_library/catalog.hpp"
#include "tamsu/desktop/skill_library/community.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::desktop::skill_library {

namespace json = core::json;
using shell::CommandCall;
using shell::CommandOwner;

namespace {

// A text that may be null, under a key that must be present.
std::optional<std::string> nullable_string(const json::Value& v) { return json::read_optional(v, json::read_string); }

// The job is taken by value, so its captures live in this coroutine's frame while it is suspended.
// A reference parameter would tie them to the caller's local.
template <class F>
asio::awaitable<std::string> on_pool(F job) {
  co_return co_await tools::run_blocking_as_thrown(std::move(job));
}

// Lists the installed skills for the search and detail jobs. An ExtensionError is rethrown as
// CommunitySkillError with the same message, so a failed listing surfaces as the error type the
// catalogue code throws; other exceptions pass through unchanged.
InstalledSkills installed_in(const std::filesystem::path& cwd) {
  try {
    return runtime::skills::list_skills(cwd);
  } catch (const runtime::extensions::ExtensionError& e) {
    throw CommunitySkillError(e.message());
  }
}

// The manager by value, so it outlives the spawned reload.
asio::awaitable<std::optional<std::string>> reload_all(chat::DesktopChatManager manager) {
  auto reloading = chat::reload_skill_resources(manager);
  co_return co_await std::move(reloading);
}

}  // namespace

// Builds a blocking callable from one call. The manager is taken out of the call now and captured
// by value, so the callable does not need the call later. Run it from a thread the runtime can
// spare: the coroutine it spawns needs the runtime to make progress, and waiting on the runtime's
// sole thread would never end.
ReloadSessions chat_session_reload(const CommandCall& call, const asio::any_io_executor& runtime) {
  return [manager = call.state<chat::DesktopChatManager>(), runtime] {
    // Completed on the runtime's own executor: use_future's would start asio's
    // system pool of twice the processors' count in threads for this one wait.
    std::promise<std::optional<std::string>> promise;
    // The completion handler refers to the local promise, so this frame has to stay blocked in
    // done.get() until a result is set. Returning earlier would leave the handler with a dangling
    // reference.
    std::future<std::optional<std::string>> done = promise.get_future();
    asio::co_spawn(runtime, reload_all(manager),
                   [&promise](std::exception_ptr error, std::optional<std::string> failure) {
                     // Two kinds of failure are kept apart. An exception that left the coroutine
                     // is stored and rethrown by done.get() with its own type, while a failure
                     // text is an ordinary value at this point.
                     if (error) {
                       promise.set_exception(error);
                     } else {
                       promise.set_value(std::move(failure));
                     }
                   });
    // An empty optional means the reload succeeded. A text becomes a CommunitySkillError, thrown
    // on the thread that asked for the reload.
    if (auto failure = done.get()) throw CommunitySkillError(std::move(*failure));
  };
}

// Registers the commands that take no reload. Their library calls resolve the working directory
// inside the job, so that happens on the pool too.
void register_reading_commands(shell::CommandRegistry& registry) {
  // The one synchronous command here: it builds a short array of names and replies directly, with
  // no pool job.
  registry.add_sync(CommandOwner::DigestAndSkills, "desktop_skill_community_providers",
                    [](const CommandCall&, shell::CommandReply reply) {
                      std::string out;
                      json::Writer w(out);
                      w.begin_array();
                      for (const auto& p : community_providers()) w.string(p);
                      w.end_array();
                      reply.resolve_json_text(std::move(out));
                    });
  registry.add_async_text(CommandOwner::DigestAndSkills, "desktop_skill_community_search",
                          [](const CommandCall& call) -> asio::awaitable<std::string> {
                            auto args = call.args();
                            // The captures are initialised here, before the job is handed over, so
                            // the pool thread works on its own strings and never touches the call.
                            auto job = [provider = args.string("provider"), query = args.string("query")] {
                              const auto cwd = command_cwd();
                              // The installed list is read before the catalogue is contacted, so a
                              // listing failure ends the command without a request. It serves to
                              // set the installed flag on the results.
                              const auto installed = installed_in(cwd);
                              const CatalogClient client;
                              return to_json_text(community_search(client, provider, query, installed));
                            };
                            co_return co_await on_pool(std::move(job));
                          });
  registry.add_async_text(
      CommandOwner::DigestAndSkills, "desktop_skill_community_detail",
      [](const CommandCall& call) -> asio::awaitable<std::string> {
        auto args = call.args();
        // Owner and version may be null. For ClawHub a null one is filled from the catalogue's
        // answer; the other provider refuses a null owner.
        auto job = [provider = args.string("provider"), owner = args.get("owner", nullable_string),
                    slug = args.string("slug"), version = args.get("version", nullable_string)] {
          const auto cwd = command_cwd();
          const auto installed = installed_in(cwd);
          const CatalogClient client;
          // The fetched result also carries the file bundle; this command sends just the detail
          // part to the caller.
          return to_json_text(community_detail(client, provider, owner, slug, version, installed).detail);
        };
        co_return co_await on_pool(std::move(job));
      });
  registry.add_async_text(CommandOwner::DigestAndSkills, "desktop_skill_library_list",
                          [](const CommandCall&) -> asio::awaitable<std::string> {
                            auto job = [] { return library_list_json(command_cwd()); };
                            co_return co_await on_pool(std::move(job));
                          });
  registry.add_async_text(CommandOwner::DigestAndSkills, "desktop_skill_library_detail",
                          [](const CommandCall& call) -> asio::awaitable<std::string> {
                            auto job = [id = call.args().string("skillId")] {
                              return library_detail_json(command_cwd(), id);
                            };
                            co_return co_await on_pool(std::move(job));
                          });
  registry.add_async_text(CommandOwner::DigestAndSkills, "desktop_skill_library_read_file",
                          [](const CommandCall& call) -> asio::awaitable<std::string> {
                            auto args = call.args();
                            auto job = [id = args.string("skillId"), path = args.string("path")] {
                              return library_read_file_json(command_cwd(), id, path);
                            };
                            co_return co_await on_pool(std::move(job));
                          });
}

// Here reload is a factory, copied into each handler. It is invoked once per call, with that call
// and its executor, to produce the callable the job carries.
void register_changing_commands(shell::CommandRegistry& registry, ReloadFor reload) {
  registry.add_async_text(CommandOwner::DigestAndSkills, "desktop_skill_community_install",
                          [reload](const CommandCall& call) -> asio::awaitable<std::string> {
                            auto args = call.args();
                            // The executor has to be taken in the coroutine, because the job later
                            // runs on a pool thread. The reload is spawned back onto this executor
                            // while the pool thread waits for it.
                            const asio::any_io_executor runtime = co_await asio::this_coro::executor;
                            // Initialised by position, so the order must follow the struct's
                            // fields. Four of the six are plain strings, and swapping two of them
                            // would still compile.
                            CommunityInstallRequest request{
                                args.string("provider"), args.get("owner", nullable_string),
                                args.string("slug"),     args.get("version", nullable_string),
                                args.string("scope"),    args.string("reviewedDigest")};
                            // Calling the factory in the capture list uses up both the call and
                            // the handler's own reload before the pool wait begins.
                            auto job = [request = std::move(request), sessions = reload(call, runtime)] {
                              return runtime::skills::to_json_text(community_install(request, sessions));
                            };
                            co_return co_await on_pool(std::move(job));
                          });
  registry.add_async_text(CommandOwner::DigestAndSkills, "desktop_skill_library_write_file",
                          [reload](const CommandCall& call) -> asio::awaitable<std::string> {
                            auto args = call.args();
                            const asio::any_io_executor runtime = co_await asio::this_coro::executor;
                            auto job = [id = args.string("skillId"), path = args.string("path"),
                                        content = args.string("content"), sessions = reload(call, runtime)] {
                              return library_write_file_json(command_cwd(), id, path, content, sessions);
                            };
                            co_return co_await on_pool(std::move(job));
                          });
  registry.add_async_text(CommandOwner::DigestAndSkills, "desktop_skill_library_remove",
                          [reload](const CommandCall& call) -> asio::awaitable<std::string> {
                            const asio::any_io_executor runtime = co_await asio::this_coro::executor;
                            auto job = [id = call.args().string("skillId"), sessions = reload(call, runtime)] {
                              return library_remove_json(command_cwd(), id, sessions);
                            };
                            co_return co_await on_pool(std::move(job));
                          });
  registry.add_async_text(CommandOwner::DigestAndSkills, "desktop_skill_library_set_enabled",
                          [reload](const CommandCall& call) -> asio::awaitable<std::string> {
                            auto args = call.args();
                            const asio::any_io_executor runtime = co_await asio::this_coro::executor;
                            // The skill is addressed by name rather than by skillId, and no
                            // working directory is passed, unlike the write and remove commands
                            // above.
                            auto job = [name = args.string("name"), enabled = args.get("enabled", json::read_bool),
                                        sessions = reload(call, runtime)] {
                              return library_set_enabled_json(name, enabled, sessions);
                            };
                            co_return co_await on_pool(std::move(job));
                          });
}

}  // namespace tamsu::desktop::skill_library
