#include "tamsu/desktop/auth/commands.hpp"

#include <nlohmann/json.hpp>

#include "../pool_reply.hpp"
#include "tamsu/desktop/auth/local_providers.hpp"
#include "tamsu/desktop/auth/provider_snapshot.hpp"
#include "tamsu/desktop/auth/state.hpp"
#include "tamsu/desktop/shell/dispatcher.hpp"
#include "tamsu/desktop/window_lifecycle.hpp"

namespace tamsu::desktop::auth {

namespace json = core::json;
using shell::CommandCall;
using shell::CommandOwner;
using shell::CommandReply;

namespace {

// The body reads its arguments on the main thread; the work, which reads and
// writes files under their locks, answers from the blocking pool.
template <class Job>
void answer_state(CommandReply reply, Job job) {
  detail::answer_json_from_pool(std::move(reply), [job = std::move(job)] { return to_json(job()).dump(); });
}

void register_state_commands(shell::CommandRegistry& registry) {
  registry.add_sync(CommandOwner::LocalModels, "desktop_auth_state", [](const CommandCall&, CommandReply reply) {
    answer_state(std::move(reply), [] { return build_auth_state(); });
  });
  registry.add_sync(CommandOwner::LocalModels, "desktop_logout", [](const CommandCall& call, CommandReply reply) {
    std::string provider = call.args().string("provider");
    answer_state(std::move(reply), [provider] { return desktop_logout(provider); });
  });
  registry.add_sync(CommandOwner::LocalModels, "desktop_save_api_key", [](const CommandCall& call, CommandReply reply) {
    auto args = call.args();
    std::string provider = args.string("provider"), key = args.string("key");
    answer_state(std::move(reply), [provider, key] { return desktop_save_api_key(provider, key); });
  });
  registry.add_sync(
      CommandOwner::LocalModels, "desktop_remove_auth_profile", [](const CommandCall& call, CommandReply reply) {
        auto args = call.args();
        std::string provider = args.string("provider"), profile = args.string("profileId");
        answer_state(std::move(reply), [provider, profile] { return desktop_remove_auth_profile(provider, profile); });
      });
  registry.add_sync(CommandOwner::LocalModels, "desktop_set_active_auth_profile",
                    [](const CommandCall& call, CommandReply reply) {
                      auto args = call.args();
                      std::string provider = args.string("provider"), profile = args.string("profileId");
                      answer_state(std::move(reply),
                                   [provider, profile] { return desktop_set_active_auth_profile(provider, profile); });
                    });
  registry.add_sync(
      CommandOwner::LocalModels, "desktop_set_active_auth_choice", [](const CommandCall& call, CommandReply reply) {
        auto args = call.args();
        std::string provider = args.string("provider"), choice = args.string("choice");
        answer_state(std::move(reply), [provider, choice] { return desktop_set_active_auth_choice(provider, choice); });
      });
  registry.add_sync(CommandOwner::LocalModels, "desktop_set_local_provider_port",
                    [](const CommandCall& call, CommandReply reply) {
                      auto args = call.args();
                      std::string provider = args.string("provider");
                      std::uint32_t port = args.get("port", json::read_u32);
                      auto model = args.optional("model", json::read_string);
                      answer_state(std::move(reply), [provider, port, model] {
                        std::optional<std::string_view> given;
                        if (model) given = *model;
                        return local_providers::desktop_set_local_provider_port(provider, port, given);
                      });
                    });
}

void register_snapshot_command(shell::CommandRegistry& registry) {
  registry.add_sync(CommandOwner::LocalModels, "desktop_cloud_provider_auth_snapshot_payload",
                    [](const CommandCall& call, CommandReply reply) {
                      auto args = call.args();
                      provider_snapshot::SnapshotRequest request{args.optional("provider", json::read_string),
                                                                 args.optional("authChoice", json::read_string),
                                                                 args.optional("model", json::read_string)};
                      // The payload carries a secret: no other page may ask for it.
                      if (call.window_label() != window_lifecycle::kMainWindowLabel) {
                        reply.reject(std::string(provider_snapshot::kMainWindowOnly));
                        return;
                      }
                      detail::answer_json_from_pool(std::move(reply), [request] {
                        return provider_snapshot::desktop_cloud_provider_auth_snapshot_payload(request).dump();
                      });
                    });
}

}  // namespace

void register_commands(shell::CommandRegistry& registry) {
  register_state_commands(registry);
  register_snapshot_command(registry);
}

}  // namespace tamsu::desktop::auth
