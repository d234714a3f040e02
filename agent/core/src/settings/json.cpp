/*
 * Converts the settings types to and from JSON. Each struct reader gives json::read_struct a table
 * of keys and callbacks that fill a default-constructed value, and read_settings is the root that
 * calls the nested readers. Some keys are accepted in snake_case and camelCase, with a Spellings
 * object refusing both at once; the writers emit snake_case alone. to_settings_file_text runs
 * write_settings over the whole tree, so a field has to appear on both the reading and the writing
 * side to survive a save.
 */
#include "tamsu/core/settings/json.hpp"

#include <array>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"

namespace tamsu::core::settings {

namespace {

using json::Value;

// A field that may be spelled two ways. read_struct sees two keys, so giving
// both would otherwise pass silently, the later one winning.
class Spellings {
 public:
  // Keeps a view of the key and a reference to the object, so both must outlive this tracker. The
  // readers here pass string literals and the value they are reading.
  Spellings(std::string_view key, const Value& object) : key_(key), object_(object) {}

  // Callbacks for both spellings call this on one shared tracker before they store anything. With
  // {"ttl_hours": 1, "ttlHours": 2} the first call sets seen_ and the second throws, naming
  // `ttl_hours` whichever spelling came last.
  void mark(const Value& value) {
    if (seen_) {
      std::optional<json::Position> at = value.position();
      for (const auto& m : object_.members()) {
        // Finds the member by address, not by content, since another key may hold an equal value.
        // This lets the error point at the repeated key; without a match it points at the value.
        if (&m.value == &value) at = m.key_position;
      }
      throw json::ReadError(json::ReadError::Kind::DuplicateField, "duplicate field `" + std::string(key_) + "`", at);
    }
    seen_ = true;
  }

 private:
  std::string_view key_;
  const Value& object_;
  bool seen_ = false;
};

std::optional<std::string> read_opt_string(const Value& v) { return json::read_optional(v, json::read_string); }

std::optional<std::vector<std::string>> read_opt_strings(const Value& v) {
  return json::read_optional(v, json::read_string_list);
}

// An empty object gives an empty map. Assigning through operator[] means that if a name occurs
// twice among the members, the later value stays.
std::map<std::string, std::string> read_string_map(const Value& v) {
  if (!v.is_object()) json::fail_invalid_type(v, "a map");
  std::map<std::string, std::string> out;
  for (const auto& m : v.members()) out[m.key] = json::read_string(m.value);
  return out;
}

// Writes null instead of nothing because callers have already written the key, which must be
// followed by a value.
void write_opt_string(json::Writer& w, const std::optional<std::string>& s) {
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}

void write_strings(json::Writer& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

// Keeps an absent list (null) distinct from an empty one ([]), so the difference is still there
// when the file is read back.
void write_opt_strings(json::Writer& w, const std::optional<std::vector<std::string>>& list) {
  if (list) {
    write_strings(w, *list);
  } else {
    w.null();
  }
}

void write_opt_u64(json::Writer& w, const std::optional<std::uint64_t>& v) {
  if (v) {
    w.u64(*v);
  } else {
    w.null();
  }
}

// The same null and [] distinction for lists of structs; write_one must write exactly one value
// per item.
template <class T, class F>
void write_opt_list(json::Writer& w, const std::optional<std::vector<T>>& list, F&& write_one) {
  if (!list) {
    w.null();
    return;
  }
  w.begin_array();
  for (const auto& item : *list) write_one(w, item);
  w.end_array();
}

// The order must follow the ExecutionMode enumerators, because the enum's number is the index
// here: value 1 is "yolo". Reordering one without the other would swap the modes' names in saved
// files.
constexpr std::array<std::string_view, 2> kExecutionModes = {"safety", "yolo"};

}  // namespace

// The index is not checked, so mode must be one of the enumerators that has a name in the table.
std::string_view execution_mode_name(ExecutionMode mode) { return kExecutionModes[static_cast<std::size_t>(mode)]; }

// The reference points into this entry, so it holds only while the entry lives and its value is
// not replaced.
const std::string& PackageEntry::source() const {
  if (const auto* f = filter()) return f->source;
  return std::get<std::string>(value);
}

// Reading ----------------------------------------------------------------------

ExecutionMode read_execution_mode(const Value& v) {
  // The cast takes read_enum's result as the enumerator's number, so it leans on the order of
  // kExecutionModes just as execution_mode_name does.
  return static_cast<ExecutionMode>(json::read_enum(v, kExecutionModes, "enum ExecutionMode"));
}

// A member whose callback does not run keeps the default that CompactionConfig gives it. The
// callbacks capture c by reference, which is fine as long as they run inside the read_struct call.
CompactionConfig read_compaction_config(const Value& v) {
  CompactionConfig c;
  json::read_struct(
      v, "CompactionConfig",
      {
          {"enabled", json::Defaulted, [&](const Value& x) { c.enabled = json::read_bool(x); }},
          {"reserve_tokens", json::Defaulted, [&](const Value& x) { c.reserve_tokens = json::read_u64(x); }},
          {"keep_recent_tokens", json::Defaulted, [&](const Value& x) { c.keep_recent_tokens = json::read_u64(x); }},
      });
  return c;
}

// The retry count is read as 32 bits and the delays as 64. The writer sends all three through u64,
// which loses nothing.
RetryConfig read_retry_config(const Value& v) {
  RetryConfig r;
  json::read_struct(
      v, "RetryConfig",
      {
          {"enabled", json::Defaulted, [&](const Value& x) { r.enabled = json::read_bool(x); }},
          {"max_retries", json::Defaulted, [&](const Value& x) { r.max_retries = json::read_u32(x); }},
          {"base_delay_ms", json::Defaulted, [&](const Value& x) { r.base_delay_ms = json::read_u64(x); }},
          {"max_delay_ms", json::Defaulted, [&](const Value& x) { r.max_delay_ms = json::read_u64(x); }},
      });
  return r;
}

UpdateCheckSettings read_update_check_settings(const Value& v) {
  UpdateCheckSettings u;
  // One tracker serves both rows of the table below. With one tracker per spelling, neither would
  // see the other and the later key would silently win.
  Spellings ttl("ttl_hours", v);
  auto read_ttl = [&](const Value& x) {
    ttl.mark(x);
    u.ttl_hours = json::read_u64(x);
  };
  json::read_struct(v, "UpdateCheckSettings",
                    {
                        {"enabled", json::Defaulted, [&](const Value& x) { u.enabled = json::read_bool(x); }},
                        {"ttl_hours", json::Defaulted, read_ttl},
                        {"ttlHours", json::Defaulted, read_ttl},
                    });
  return u;
}

StorageSettings read_storage_settings(const Value& v) {
  StorageSettings s;
  Spellings root("root_dir", v), db("db_path", v), artifacts("artifacts_dir", v);
  // Builds the callback for one member. The captures refer to the tracker and the member
  // themselves, not to this lambda's own parameters, so they stay valid after it returns, for as
  // long as root, db, artifacts and s exist.
  auto field = [](Spellings& once, std::optional<std::string>& into) {
    return [&once, &into](const Value& x) {
      once.mark(x);
      into = read_opt_string(x);
    };
  };
  json::read_struct(v, "StorageSettings",
                    {
                        {"root_dir", json::Optional, field(root, s.root_dir)},
                        {"rootDir", json::Optional, field(root, s.root_dir)},
                        {"db_path", json::Optional, field(db, s.db_path)},
                        {"dbPath", json::Optional, field(db, s.db_path)},
                        {"artifacts_dir", json::Optional, field(artifacts, s.artifacts_dir)},
                        {"artifactsDir", json::Optional, field(artifacts, s.artifacts_dir)},
                    });
  return s;
}

// Only label is Required; path and detail stay empty optionals unless their callbacks fill them.
ProjectSharedSource read_project_shared_source(const Value& v) {
  ProjectSharedSource p;
  json::read_struct(v, "ProjectSharedSource",
                    {
                        {"label", json::Required, [&](const Value& x) { p.label = json::read_string(x); }},
                        {"path", json::Optional, [&](const Value& x) { p.path = read_opt_string(x); }},
                        {"detail", json::Optional, [&](const Value& x) { p.detail = read_opt_string(x); }},
                    });
  return p;
}

// An override must name both its id and its provider. The other members are optionals, so a value
// that was not given can be told from one given as 0, false or an empty list.
ModelOverride read_model_override(const Value& v) {
  ModelOverride m;
  json::read_struct(
      v, "ModelOverride",
      {
          {"id", json::Required, [&](const Value& x) { m.id = json::read_string(x); }},
          {"name", json::Optional, [&](const Value& x) { m.name = read_opt_string(x); }},
          {"provider", json::Required, [&](const Value& x) { m.provider = json::read_string(x); }},
          {"api", json::Optional, [&](const Value& x) { m.api = read_opt_string(x); }},
          {"base_url", json::Optional, [&](const Value& x) { m.base_url = read_opt_string(x); }},
          {"context_window", json::Optional,
           [&](const Value& x) { m.context_window = json::read_optional(x, json::read_u64); }},
          {"max_tokens", json::Optional,
           [&](const Value& x) { m.max_tokens = json::read_optional(x, json::read_u64); }},
          {"reasoning", json::Optional, [&](const Value& x) { m.reasoning = json::read_optional(x, json::read_bool); }},
          {"input", json::Optional, [&](const Value& x) { m.input = read_opt_strings(x); }},
      });
  return m;
}

// Only the name is Required. The headers go through read_string_map, so each header value must
// itself be a JSON string.
ProviderOverride read_provider_override(const Value& v) {
  ProviderOverride p;
  json::read_struct(
      v, "ProviderOverride",
      {
          {"name", json::Required, [&](const Value& x) { p.name = json::read_string(x); }},
          {"base_url", json::Optional, [&](const Value& x) { p.base_url = read_opt_string(x); }},
          {"api_key_env", json::Optional, [&](const Value& x) { p.api_key_env = read_opt_string(x); }},
          {"api", json::Optional, [&](const Value& x) { p.api = read_opt_string(x); }},
          {"headers", json::Optional, [&](const Value& x) { p.headers = json::read_optional(x, read_string_map); }},
      });
  return p;
}

// The three lists stay optional so that a list left out differs from an empty one;
// write_package_entry keeps that difference by omitting the key.
PackageFilter read_package_filter(const Value& v) {
  PackageFilter f;
  json::read_struct(v, "PackageFilter",
                    {
                        {"source", json::Required, [&](const Value& x) { f.source = json::read_string(x); }},
                        {"extensions", json::Optional, [&](const Value& x) { f.extensions = read_opt_strings(x); }},
                        {"skills", json::Optional, [&](const Value& x) { f.skills = read_opt_strings(x); }},
                        {"prompts", json::Optional, [&](const Value& x) { f.prompts = read_opt_strings(x); }},
                    });
  return f;
}

// The JSON type alone picks the form: a string is a bare source, an object is a filter with its
// own source. Other types, null included, are an error.
PackageEntry read_package_entry(const Value& v) {
  if (v.is_string()) return PackageEntry(v.as_string());
  if (v.is_object()) return PackageEntry(read_package_filter(v));
  // This call must not return, as no return statement follows it.
  json::fail_custom("data did not match any variant of untagged enum PackageEntry", v.position());
}

// The callbacks below hold references to s and to the trackers, all locals of this function, so
// they must not be kept beyond the read_struct call.
Settings read_settings(const Value& v) {
  Settings s;
  // One tracker for each setting with two spellings. Adding a second spelling to another setting
  // takes a tracker here, a callback that marks it, and two rows in the table that share them.
  Spellings mode("execution_mode", v), name("project_name", v), context("project_context", v),
      system_prompt("project_system_prompt", v), agent("agent_name", v), sources("project_shared_sources", v),
      disabled("disabled_skills", v), skill_commands("enable_skill_commands", v), compat("compatibility_mode", v),
      update("update_check", v);

  // Marks before reading, as the callbacks below do, so a repeated setting is reported as a
  // duplicate even when its second value also has the wrong type.
  auto opt_text = [](Spellings& once, std::optional<std::string>& into) {
    return [&once, &into](const Value& x) {
      once.mark(x);
      into = read_opt_string(x);
    };
  };
  auto read_mode = [&](const Value& x) {
    mode.mark(x);
    s.execution_mode = json::read_optional(x, read_execution_mode);
  };
  auto read_sources = [&](const Value& x) {
    sources.mark(x);
    s.project_shared_sources = json::read_seq(x, read_project_shared_source);
  };
  auto read_disabled = [&](const Value& x) {
    disabled.mark(x);
    s.disabled_skills = json::read_string_list(x);
  };
  auto read_skill_commands = [&](const Value& x) {
    skill_commands.mark(x);
    s.enable_skill_commands = json::read_bool(x);
  };
  auto read_compat = [&](const Value& x) {
    compat.mark(x);
    s.compatibility_mode = json::read_bool(x);
  };
  auto read_update = [&](const Value& x) {
    update.mark(x);
    s.update_check = read_update_check_settings(x);
  };
  // For settings with a single spelling, so there is nothing to mark.
  auto plain_text = [](std::optional<std::string>& into) {
    return [&into](const Value& x) { into = read_opt_string(x); };
  };
  auto list = [](std::vector<std::string>& into) {
    return [&into](const Value& x) { into = json::read_string_list(x); };
  };

  // In this table, members held in a std::optional are listed as Optional and plain members as
  // Defaulted. Paired rows such as "agent_name" and "agentName" use the same tracker and the same
  // target, so either spelling fills the same member.
  json::read_struct(
      v, "Settings",
      {
          {"execution_mode", json::Optional, read_mode},
          {"executionMode", json::Optional, read_mode},
          {"project_name", json::Optional, opt_text(name, s.project_name)},
          {"projectName", json::Optional, opt_text(name, s.project_name)},
          {"project_context", json::Optional, opt_text(context, s.project_context)},
          {"projectContext", json::Optional, opt_text(context, s.project_context)},
          {"project_system_prompt", json::Optional, opt_text(system_prompt, s.project_system_prompt)},
          {"projectSystemPrompt", json::Optional, opt_text(system_prompt, s.project_system_prompt)},
          {"agent_name", json::Optional, opt_text(agent, s.agent_name)},
          {"agentName", json::Optional, opt_text(agent, s.agent_name)},
          {"project_shared_sources", json::Defaulted, read_sources},
          {"projectSharedSources", json::Defaulted, read_sources},
          {"compaction", json::Defaulted, [&](const Value& x) { s.compaction = read_compaction_config(x); }},
          {"retry", json::Defaulted, [&](const Value& x) { s.retry = read_retry_config(x); }},
          {"default_provider", json::Optional, plain_text(s.default_provider)},
          {"default_model", json::Optional, plain_text(s.default_model)},
          {"default_thinking", json::Optional, plain_text(s.default_thinking)},
          {"tools", json::Optional, [&](const Value& x) { s.tools = read_opt_strings(x); }},
          {"extensions", json::Defaulted, list(s.extensions)},
          {"skills", json::Defaulted, list(s.skills)},
          {"disabled_skills", json::Defaulted, read_disabled},
          {"disabledSkills", json::Defaulted, read_disabled},
          {"prompts", json::Defaulted, list(s.prompts)},
          {"packages", json::Defaulted, [&](const Value& x) { s.packages = json::read_seq(x, read_package_entry); }},
          {"enable_skill_commands", json::Defaulted, read_skill_commands},
          {"enableSkillCommands", json::Defaulted, read_skill_commands},
          {"models", json::Optional,
           [&](const Value& x) {
             // read_optional wraps the list as a whole, not its items, so s.models can be absent,
             // empty or filled. write_opt_list writes the first two as null and [].
             s.models = json::read_optional(x, [](const Value& y) { return json::read_seq(y, read_model_override); });
           }},
          {"providers", json::Optional,
           [&](const Value& x) {
             s.providers =
                 json::read_optional(x, [](const Value& y) { return json::read_seq(y, read_provider_override); });
           }},
          {"color_theme", json::Optional, plain_text(s.color_theme)},
          {"compatibility_mode", json::Defaulted, read_compat},
          {"compatibilityMode", json::Defaulted, read_compat},
          {"update_check", json::Defaulted, read_update},
          {"updateCheck", json::Defaulted, read_update},
          {"storage", json::Defaulted, [&](const Value& x) { s.storage = read_storage_settings(x); }},
      });
  return s;
}

// Writing ----------------------------------------------------------------------

void write_compaction_config(json::Writer& w, const CompactionConfig& c) {
  w.begin_object();
  // Writes the flag only when given() holds, so a flag nobody set is not saved as if it had been
  // chosen. The token counts have no such test: saving writes their current values, defaults
  // included, and later loads read them from the file.
  if (c.enabled.given()) w.key("enabled").boolean(c.enabled);
  w.key("reserve_tokens").u64(c.reserve_tokens);
  w.key("keep_recent_tokens").u64(c.keep_recent_tokens);
  w.end_object();
}

// Treats enabled as write_compaction_config does: it may be left out, while the count and delays
// are written each time.
void write_retry_config(json::Writer& w, const RetryConfig& r) {
  w.begin_object();
  if (r.enabled.given()) w.key("enabled").boolean(r.enabled);
  w.key("max_retries").u64(r.max_retries);
  w.key("base_delay_ms").u64(r.base_delay_ms);
  w.key("max_delay_ms").u64(r.max_delay_ms);
  w.end_object();
}

// Writes ttl_hours whichever spelling was read, so a file that used ttlHours changes to the
// snake_case key when saved. Writing both would make read_update_check_settings refuse the file.
void write_update_check_settings(json::Writer& w, const UpdateCheckSettings& u) {
  w.begin_object();
  if (u.enabled.given()) w.key("enabled").boolean(u.enabled);
  w.key("ttl_hours").u64(u.ttl_hours);
  w.end_object();
}

// Absent paths are written as null, so the three keys are there even when nothing is set.
void write_storage_settings(json::Writer& w, const StorageSettings& s) {
  w.begin_object();
  w.key("root_dir");
  write_opt_string(w, s.root_dir);
  w.key("db_path");
  write_opt_string(w, s.db_path);
  w.key("artifacts_dir");
  write_opt_string(w, s.artifacts_dir);
  w.end_object();
}

void write_project_shared_source(json::Writer& w, const ProjectSharedSource& p) {
  w.begin_object();
  w.key("label").string(p.label);
  w.key("path");
  write_opt_string(w, p.path);
  w.key("detail");
  write_opt_string(w, p.detail);
  w.end_object();
}

// Writes each key even when its value is absent, with null in its place. A member added to
// ModelOverride needs a line here and a row in read_model_override.
void write_model_override(json::Writer& w, const ModelOverride& m) {
  w.begin_object();
  w.key("id").string(m.id);
  w.key("name");
  write_opt_string(w, m.name);
  w.key("provider").string(m.provider);
  w.key("api");
  write_opt_string(w, m.api);
  w.key("base_url");
  write_opt_string(w, m.base_url);
  w.key("context_window");
  write_opt_u64(w, m.context_window);
  w.key("max_tokens");
  write_opt_u64(w, m.max_tokens);
  w.key("reasoning");
  // Written out by hand because the helpers above cover optional strings, lists and numbers, but
  // not booleans.
  if (m.reasoning) {
    w.boolean(*m.reasoning);
  } else {
    w.null();
  }
  w.key("input");
  write_opt_strings(w, m.input);
  w.end_object();
}

void write_provider_override(json::Writer& w, const ProviderOverride& p) {
  w.begin_object();
  w.key("name").string(p.name);
  w.key("base_url");
  write_opt_string(w, p.base_url);
  w.key("api_key_env");
  write_opt_string(w, p.api_key_env);
  w.key("api");
  write_opt_string(w, p.api);
  w.key("headers");
  // No headers become null and an empty map becomes {}. The names come out in the map's own order,
  // so saving unchanged headers gives the same text.
  if (p.headers) {
    w.begin_object();
    for (const auto& [name, value] : *p.headers) w.key(name).string(value);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
}

// Keeps the form the entry was read in: a bare source goes back as a string, a filter as an
// object, even when the filter holds nothing but its source.
void write_package_entry(json::Writer& w, const PackageEntry& p) {
  const PackageFilter* f = p.filter();
  if (!f) {
    w.string(p.source());
    return;
  }
  w.begin_object();
  w.key("source").string(f->source);
  // Here an absent list drops its key instead of writing null, while an empty list is still
  // written as []. key() returns the writer, so the name is out before write_strings adds the
  // array.
  if (f->extensions) write_strings(w.key("extensions"), *f->extensions);
  if (f->skills) write_strings(w.key("skills"), *f->skills);
  if (f->prompts) write_strings(w.key("prompts"), *f->prompts);
  w.end_object();
}

// Writes a fixed set of keys in a fixed order. A setting that read_settings accepts but that has
// no line here would vanish from the file at the next save.
void write_settings(json::Writer& w, const Settings& s) {
  w.begin_object();
  // When absent, this, agent_name and color_theme are left out altogether, while the other
  // optional settings at this level are written as null.
  if (s.execution_mode) w.key("execution_mode").string(execution_mode_name(*s.execution_mode));
  write_opt_string(w.key("project_name"), s.project_name);
  write_opt_string(w.key("project_context"), s.project_context);
  write_opt_string(w.key("project_system_prompt"), s.project_system_prompt);
  if (s.agent_name) w.key("agent_name").string(*s.agent_name);
  w.key("project_shared_sources").begin_array();
  for (const auto& p : s.project_shared_sources) write_project_shared_source(w, p);
  w.end_array();
  write_compaction_config(w.key("compaction"), s.compaction);
  write_retry_config(w.key("retry"), s.retry);
  write_opt_string(w.key("default_provider"), s.default_provider);
  write_opt_string(w.key("default_model"), s.default_model);
  write_opt_string(w.key("default_thinking"), s.default_thinking);
  write_opt_strings(w.key("tools"), s.tools);
  write_strings(w.key("extensions"), s.extensions);
  write_strings(w.key("skills"), s.skills);
  write_strings(w.key("disabled_skills"), s.disabled_skills);
  write_strings(w.key("prompts"), s.prompts);
  // The array is opened and closed even for an empty list, so the key always has a value; each
  // entry then picks its own string or object form.
  w.key("packages").begin_array();
  for (const auto& p : s.packages) write_package_entry(w, p);
  w.end_array();
  w.key("enable_skill_commands").boolean(s.enable_skill_commands);
  write_opt_list(w.key("models"), s.models, write_model_override);
  write_opt_list(w.key("providers"), s.providers, write_provider_override);
  if (s.color_theme) w.key("color_theme").string(*s.color_theme);
  w.key("compatibility_mode").boolean(s.compatibility_mode);
  write_update_check_settings(w.key("update_check"), s.update_check);
  write_storage_settings(w.key("storage"), s.storage);
  w.end_object();
}

// The writer puts its output into out as it goes, so the text is complete only once write_settings
// has closed the outermost object. save_to_file calls this before it touches the target file.
std::string to_settings_file_text(const Settings& s) {
  std::string out;
  json::Writer w(out, 2);
  write_settings(w, s);
  return out;
}

}  // namespace tamsu::core::settings
