// Slash-command parsing on arbitrary submitted text: the shared matcher, the
// `/skill` command, the terminal client's local commands (carried out on a
// host that only counts calls) and extension command invocations.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "tamsu/cli/local_slash.hpp"
#include "tamsu/cli/program/extension_commands.hpp"
#include "tamsu/core/slash_commands.hpp"
#include "tamsu/runtime/slash.hpp"

namespace {

// Funnels each operation into one shared counter and drops the arguments, so the entry point
// learns how many operations a dispatch carried out, but not which one or with what text.
class CountingHost final : public tamsu::cli::LocalSlashCommandHost {
 public:
  int calls = 0;
  void slash_copy() override { ++calls; }
  void slash_fork() override { ++calls; }
  void slash_help() override { ++calls; }
  void slash_name(std::optional<std::string>) override { ++calls; }
  void slash_tree() override { ++calls; }
  void slash_image(std::string) override { ++calls; }
  void slash_login() override { ++calls; }
  void slash_export(std::optional<std::string>) override { ++calls; }
  void slash_import(std::optional<std::string>) override { ++calls; }
  void slash_logout() override { ++calls; }
  void slash_reload() override { ++calls; }
  void slash_resume() override { ++calls; }
  void slash_compact(std::optional<std::string>) override { ++calls; }
  void slash_hotkeys() override { ++calls; }
  void slash_settings() override { ++calls; }
  void slash_new_session() override { ++calls; }
  void slash_model_select(std::optional<std::string>) override { ++calls; }
  void slash_session_info() override { ++calls; }
  void request_quit() override { ++calls; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The view borrows the input bytes, with its length taken from size: there is no terminator to
  // rely on, and a zero byte inside is part of the text.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tamsu::core::slash_commands::matches_shared_local_slash_submission(text);
  (void)tamsu::runtime::slash::parse_skill_command(text);

  // Made anew for each input, so the count starts at zero and belongs to this text alone.
  CountingHost host;
  auto result = tamsu::cli::dispatch_local_slash_command(host, text);
  using Kind = tamsu::cli::LocalSlashResult::Kind;
  // Holds in both directions: a Failed result without an error aborts, and so does an error
  // carried by any other kind.
  FUZZ_CHECK((result.kind == Kind::Failed) == (result.error != nullptr));
  // One command, one operation; a text that is not local calls none.
  FUZZ_CHECK(host.calls <= 1);
  // Zero calls pass for every kind, one call passes unless the kind is NotLocal, and two abort
  // whatever the kind.
  if (result.kind == Kind::NotLocal) FUZZ_CHECK(host.calls == 0);

  if (auto invocation = tamsu::cli::program::parse_command_invocation(text)) {
    // The first part must occur in the text as one unbroken run, so a name rewritten while parsing
    // would abort.
    FUZZ_CHECK(text.find(invocation->first) != std::string_view::npos);
  }
  return 0;
}
