/*
 * Drives the `lms` command line to load a model with the largest context length it accepts, and to
 * download and unload models. load_lm_studio_model_with_best_context ties the steps together: it
 * reads what is loaded and the model's maximum, unloads matching instances, waits until `lms ps`
 * stops listing them, bisects with estimate-only loads, then tries real loads from the best
 * estimate downwards. That order matters, because the estimates and the new load are meant to run
 * with the old instances gone and the identifier free. Nothing is remembered between calls; each
 * asks `lms` afresh, and failures travel as AuthError.
 */
#include "tamsu/desktop/auth/lm_studio/loading.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tamsu/core/text/case.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/auth/error.hpp"
#include "tamsu/desktop/auth/lm_studio/server.hpp"

namespace tamsu::desktop::auth::lm_studio {

namespace text = core::text;

namespace {

// Grain of both the estimate search and the fallbacks: one token up to and including 1024, 1024
// tokens above that.
std::uint64_t step_of(std::uint64_t n) { return n > 1024 ? 1024 : 1; }

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out.append(separator);
    out.append(item);
  }
  return out;
}

// Allows the same punctuation as kIdPunctuation in models.cpp. Accepted identifiers go on to
// unload_lm_studio_identifier, which applies that other rule, so widen the two together.
bool valid_identifier(std::string_view s) { return local_server::is_model_text(s, "-./:@_"); }

// A failed or unreadable `lms ps` counts as nothing loaded, which lets a load or stop carry on.
// Only AuthError is absorbed; other exceptions pass through.
asio::awaitable<std::vector<LmStudioLoadedModelInstance>> instances_or_none() {
  try {
    co_return co_await fetch_lms_ps_instances();
  } catch (const AuthError&) {
    co_return std::vector<LmStudioLoadedModelInstance>{};
  }
}

// Shared by the estimate and the real load, so the two differ only in `--estimate-only`. The
// callers write their labels by hand, so a change here has to be repeated there.
std::vector<std::string> load_args(const std::string& model, std::uint64_t length, const std::string& identifier,
                                   bool estimate) {
  std::vector<std::string> args{"load", model, "--context-length", std::to_string(length), "--identifier", identifier};
  if (estimate) args.push_back("--estimate-only");
  args.push_back("--yes");
  return args;
}

// The real load's text: the summary, then what `lms` printed when it printed anything.
std::string with_lms_output(std::string summary, const std::string& printed) {
  if (!text::trim(printed).empty()) summary += "\n" + printed;
  return summary;
}

}  // namespace

// Lengths to try, largest first and at most eight. A length is added only while the last one
// exceeds the step, so 0 is never offered: 4096 gives 4096, 3072, 2048, 1024, and 3 gives 3, 2, 1.
std::vector<std::uint64_t> load_context_fallbacks(std::uint64_t n) {
  std::vector<std::uint64_t> out;
  if (n == 0) return out;
  out.push_back(n);
  // Taken once from n and kept even when the lengths drop below 1024: 1500 gives 1500 and 476.
  const std::uint64_t s = step_of(n);
  while (out.size() < 8 && out.back() > s) out.push_back(out.back() - s);
  return out;
}

// Passes model and identifier on as they are, so callers sanitize them first.
asio::awaitable<DesktopLmStudioCommandResult> run_lm_studio_load_context(std::string model, std::uint64_t length,
                                                                         std::string identifier) {
  auto command = co_await lms_with(load_args(model, length, identifier, false));
  std::string label = fmt::format("lms load {} --context-length {} --identifier {} --yes", model, length, identifier);
  co_return co_await run_command(std::move(command), std::move(label), kLongLimit);
}

// Sanitizes again because identifiers also come from `lms ps` output; a refused one throws before
// any command is built.
asio::awaitable<void> unload_lm_studio_identifier(std::string identifier) {
  std::string id = parsing::sanitize_model_arg(identifier);
  std::vector<std::string> args{"unload", id};
  auto command = co_await lms_with(std::move(args));
  co_await run_command(std::move(command), "lms unload " + id);
}

// Polls `lms ps` until neither the model nor the identifier is listed. With unload_checks at 3
// there are three fetches, each followed by a pause, before it throws; at 0 there is still one
// fetch.
asio::awaitable<void> wait_for_lm_studio_model_unloaded(std::string model, std::string identifier) {
  auto executor = co_await asio::this_coro::executor;
  const int checks = lm_studio_system().unload_checks;
  for (int made = 1;; ++made) {
    std::vector<LmStudioLoadedModelInstance> instances;
    try {
      instances = co_await fetch_lms_ps_instances();
    } catch (const AuthError&) {
      // An unreadable listing ends the wait without an error, so the caller goes on to its next
      // step.
      co_return;
    }
    bool loaded = std::any_of(instances.begin(), instances.end(), [&](const auto& i) {
      // Either match keeps the wait going: another variant of the model under a different
      // identifier, or a different model holding this identifier.
      return parsing::lm_studio_model_ids_match(i.model_key, model) || i.identifier == identifier;
    });
    if (!loaded) co_return;
    asio::steady_timer pause(executor, lm_studio_system().unload_interval);
    co_await pause.async_wait(asio::use_awaitable);
    if (made >= checks) {
      throw AuthError(
          fmt::format("LM Studio still reports `{}` as loaded after unload; wait a moment and try again.", identifier));
    }
  }
}

// Returns the identifiers it unloaded, which callers quote in their messages. An AuthError from
// one unload leaves the later ones loaded.
asio::awaitable<std::vector<std::string>> unload_matching_lm_studio_instances(
    std::vector<LmStudioLoadedModelInstance> instances, std::string model) {
  std::vector<std::string> ids;
  for (const auto& instance : instances) {
    if (parsing::lm_studio_model_ids_match(instance.model_key, model) && valid_identifier(instance.identifier)) {
      ids.push_back(instance.identifier);
    }
  }
  // std::unique drops only neighbours, hence the sort; a repeated identifier would otherwise be
  // unloaded twice.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<std::string> unloaded;
  for (const auto& id : ids) {
    co_await unload_lm_studio_identifier(id);
    unloaded.push_back(id);
  }
  co_return unloaded;
}

asio::awaitable<std::vector<std::string>> unload_lm_studio_model_instances(std::string model) {
  auto instances = co_await instances_or_none();
  co_return co_await unload_matching_lm_studio_instances(std::move(instances), std::move(model));
}

// Bisects over multiples of the step, assuming that a length above a refused one is refused too.
// For a max of 8192 the units run from 1 to 8: if 4096 passes, 6144 fails and 5120 passes, the
// answer is 5120.
asio::awaitable<std::uint64_t> best_loadable_lm_studio_context(std::string model, std::string identifier,
                                                               std::uint64_t max) {
  const std::uint64_t s = step_of(max);
  // Rounded up so that max itself can be reached: 5000 gives 5 units, and the candidate 5120 is
  // then clamped to 5000.
  std::uint64_t low = 1, high = s == 1 ? max : (max + s - 1) / s;
  std::optional<std::uint64_t> best;
  std::optional<std::string> failure;
  while (low <= high) {
    std::uint64_t mid = low + (high - low) / 2;
    std::uint64_t candidate = std::min(mid * s, max);
    auto command = co_await lms_with(load_args(model, candidate, identifier, true));
    std::string label = fmt::format("lms load {} --context-length {} --identifier {} --estimate-only --yes", model,
                                    candidate, identifier);
    auto result = co_await run_command(std::move(command), std::move(label));
    std::string both = result.stdout_text + "\n" + result.stderr_text;
    std::string lower = text::to_lower_full(both);
    // A refusal is recognised by these phrases alone, in either stream and any case; other output
    // counts as loadable.
    if (lower.find("fail to load") != std::string::npos ||
        lower.find("insufficient system resources") != std::string::npos) {
      failure = std::string(text::trim(both));
      // Cannot wrap below zero, since low starts at 1 and mid is never less than low.
      high = mid - 1;
    } else {
      best = candidate;
      low = mid + 1;
    }
  }
  if (best) co_return *best;
  // When every candidate was refused, `failure` holds the output for the last and smallest one.
  // The fixed sentence is for a max of 0, where the loop never runs.
  throw AuthError(failure.value_or("LM Studio did not provide a loadable estimate for any context length."));
}

asio::awaitable<DesktopLmStudioCommandResult> load_lm_studio_model_with_best_context(std::string argument) {
  const std::string model = parsing::sanitize_model_arg(argument);
  // `lms load` gets the full model id, while the instance is named by the key without variant or
  // numeric suffix: `org/name@q4` is loaded under the identifier `org/name`.
  const std::string key = parsing::lm_studio_model_match_key(model);
  // A snapshot from before any unloading. It serves as a second source for the maximum, for the
  // already-loaded shortcut and to decide whether anything must be cleared.
  auto instances = co_await instances_or_none();

  std::vector<std::string> ls_args{"ls", "--json"};
  auto ls_command = co_await lms_with(std::move(ls_args));
  auto listed = co_await run_command_capture(std::move(ls_command), "lms ls --json");
  nlohmann::json installed;
  try {
    installed = nlohmann::json::parse(text::trim(listed.raw_stdout));
  } catch (const nlohmann::json::exception& e) {
    throw AuthError(fmt::format("Unable to read `lms ls --json` output: {}. Try updating LM Studio CLI.", e.what()));
  }
  std::optional<std::uint64_t> max = parsing::model_max_context_length_from_value(installed, model);
  if (!max) {
    // The installed list had no maximum, so the largest one reported by a loaded instance of this
    // model is used.
    for (const auto& i : instances) {
      if (i.max_context_length && parsing::lm_studio_model_ids_match(i.model_key, model)) {
        max = std::max(max.value_or(0), *i.max_context_length);
      }
    }
  }
  if (!max) {
    throw AuthError(fmt::format(
        "LM Studio did not report a maximum context length for `{}`. Update LM Studio, then try Run again.", model));
  }

  // Shortcut that answers in the form of a successful run without starting one. It needs the
  // identifier to equal the key; an instance under another name is replaced even at full length.
  for (const auto& i : instances) {
    if (i.identifier == key && i.loaded_context_length && *i.loaded_context_length >= *max) {
      co_return DesktopLmStudioCommandResult{
          fmt::format("lms load {} --context-length {} --identifier {} --yes", model, *max, key), 0,
          fmt::format("`{}` is already loaded as `{}` with the maximum supported context length ({} tokens).", model,
                      key, *max),
          ""};
    }
  }
  bool present = std::any_of(instances.begin(), instances.end(), [&](const auto& i) {
    return parsing::lm_studio_model_ids_match(i.model_key, model) || i.identifier == key;
  });
  auto unloaded = co_await unload_matching_lm_studio_instances(instances, model);
  if (present) {
    // An instance named `key` may run a different model, which the match by model key passes over,
    // yet its identifier must be freed too.
    if (std::find(unloaded.begin(), unloaded.end(), key) == unloaded.end()) {
      co_await unload_lm_studio_identifier(key);
      unloaded.push_back(key);
    }
    co_await wait_for_lm_studio_model_unloaded(model, key);
  }

  std::uint64_t best = 0;
  try {
    best = co_await best_loadable_lm_studio_context(model, key, *max);
  } catch (const AuthError& e) {
    // The earlier instances are already gone when the estimate fails, so the error says so.
    std::string note =
        unloaded.empty() ? "" : fmt::format(" Unloaded existing instances first: {}.", joined(unloaded, ", "));
    throw AuthError(
        fmt::format("Could not find a loadable context length for `{}` up to its advertised maximum ({} tokens).{} {}",
                    model, *max, note, e.what()));
  }

  std::vector<std::string> notes;
  // An estimate does not guarantee the load, so smaller lengths follow when the real one fails.
  for (std::uint64_t length : load_context_fallbacks(best)) {
    // Carries the message out of the handler, because co_await is not allowed inside a catch block
    // and the recovery below has to await.
    std::string first_error;
    try {
      auto result = co_await run_lm_studio_load_context(model, length, key);
      std::string summary =
          length == *max
              ? fmt::format("Loaded `{}` at its maximum supported context length ({} tokens).", model, length)
              : fmt::format(
                    "Loaded `{}` at the largest context length LM Studio estimated as loadable ({} of {} "
                    "tokens).",
                    model, length, *max);
      if (!unloaded.empty()) summary += fmt::format(" Replaced existing instances: {}.", joined(unloaded, ", "));
      result.stdout_text = with_lms_output(std::move(summary), result.stdout_text);
      co_return result;
    } catch (const AuthError& e) {
      first_error = e.what();
    }
    // Only an identifier clash is worth a second try at the same length; other errors are noted
    // and the next smaller length follows.
    if (!is_lm_studio_identifier_exists_error(first_error)) {
      notes.push_back(fmt::format("{} tokens: {}", length, first_error));
      continue;
    }
    // Outside the try blocks, so an AuthError from the unload or the wait ends the whole load
    // instead of becoming a note.
    co_await unload_lm_studio_identifier(key);
    co_await wait_for_lm_studio_model_unloaded(model, key);
    try {
      auto again = co_await run_lm_studio_load_context(model, length, key);
      again.stdout_text =
          with_lms_output(fmt::format("Loaded `{}` at {} tokens after clearing the stale LM Studio identifier `{}`.",
                                      model, length, key),
                          again.stdout_text);
      co_return again;
    } catch (const AuthError& e) {
      notes.push_back(fmt::format("{} tokens after unloading stale identifier: {}", length, e.what()));
    }
  }
  throw AuthError(fmt::format("LM Studio estimated `{}` could load at {} tokens, but loading failed. Attempts: {}",
                              model, best, joined(notes, " | ")));
}

// Passes no limit, where a load passes kLongLimit.
asio::awaitable<DesktopLmStudioCommandResult> desktop_lm_studio_get_model(std::string argument) {
  std::string model = parsing::sanitize_model_arg(argument);
  std::vector<std::string> args{"get", model};
  auto command = co_await lms_with(std::move(args));
  co_return co_await run_command(std::move(command), "lms get " + model, std::nullopt);
}

// Finding nothing to unload is reported with exit code 0. With several instances the label joins
// their ids, though each was unloaded by its own command.
asio::awaitable<DesktopLmStudioCommandResult> desktop_lm_studio_stop_model(std::string argument) {
  std::string model = parsing::sanitize_model_arg(argument);
  auto unloaded = co_await unload_lm_studio_model_instances(model);
  if (unloaded.empty()) {
    co_return DesktopLmStudioCommandResult{"lms unload " + model, 0,
                                           fmt::format("No loaded LM Studio instances matched `{}`.", model), ""};
  }
  std::string ids = joined(unloaded, ", ");
  co_return DesktopLmStudioCommandResult{"lms unload " + ids, 0, fmt::format("Unloaded {}.", ids), ""};
}

}  // namespace tamsu::desktop::auth::lm_studio
