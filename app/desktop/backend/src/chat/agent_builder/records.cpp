#include "tamsu/desktop/chat/agent_builder/records.hpp"

#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"

namespace tamsu::desktop::chat::agent_builder {

namespace json = core::json;

namespace {

void optional_string(json::Writer& w, const std::optional<std::string>& v) {
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

void string_list(json::Writer& w, const std::vector<std::string>& values) {
  w.begin_array();
  for (const auto& v : values) w.string(v);
  w.end_array();
}

std::optional<std::string> read_optional_string(const json::Value& v) {
  return json::read_optional(v, json::read_string);
}

auto set_string(std::string& out) {
  return [&out](const json::Value& x) { out = json::read_string(x); };
}
auto set_optional(std::optional<std::string>& out) {
  return [&out](const json::Value& x) { out = read_optional_string(x); };
}
auto set_list(std::vector<std::string>& out) {
  return [&out](const json::Value& x) { out = json::read_string_list(x); };
}

DesktopAgentBuilderModelFile read_model_file(const json::Value& v) {
  DesktopAgentBuilderModelFile m;
  json::read_struct(v, "DesktopAgentBuilderModelFile",
                    {
                        {"provider", json::Defaulted, set_optional(m.provider)},
                        {"model", json::Defaulted, set_optional(m.model)},
                        {"thinking", json::Defaulted, set_optional(m.thinking)},
                    });
  return m;
}

DesktopAgentBuilderSkillFile read_skill_file(const json::Value& v) {
  DesktopAgentBuilderSkillFile s;
  json::read_struct(v, "DesktopAgentBuilderSkillFile",
                    {
                        {"name", json::Required, set_string(s.name)},
                        {"description", json::Defaulted, set_string(s.description)},
                        {"path", json::Defaulted, set_optional(s.path)},
                    });
  return s;
}

DesktopAgentBuilderSkillSeed read_skill_seed(const json::Value& v) {
  DesktopAgentBuilderSkillSeed s;
  json::read_struct(v, "DesktopAgentBuilderSkillSeed",
                    {
                        {"name", json::Required, set_string(s.name)},
                        {"description", json::Defaulted, set_string(s.description)},
                        {"content", json::Defaulted, set_optional(s.content)},
                    },
                    {.positional = true});
  return s;
}

DesktopAgentBuilderSkillDraft read_skill_draft(const json::Value& v) {
  DesktopAgentBuilderSkillDraft s;
  json::read_struct(v, "DesktopAgentBuilderSkillDraft",
                    {
                        {"name", json::Required, set_string(s.name)},
                        {"description", json::Required, set_string(s.description)},
                        {"path", json::Required, set_string(s.path)},
                        {"content", json::Required, set_string(s.content)},
                    },
                    {.positional = true});
  return s;
}

}  // namespace

void write_json(json::Writer& w, const DesktopAgentBuilderAgentFile& v) {
  w.begin_object();
  w.key("name").string(v.name).key("role").string(v.role).key("description").string(v.description);
  w.key("sourceSummary").string(v.source_summary).key("boundaries");
  string_list(w, v.boundaries);
  w.key("model").begin_object().key("provider");
  optional_string(w, v.model.provider);
  w.key("model");
  optional_string(w, v.model.model);
  w.key("thinking");
  optional_string(w, v.model.thinking);
  w.end_object();
  w.key("access").string(v.access).key("tools");
  string_list(w, v.tools);
  w.key("plugins");
  string_list(w, v.plugins);
  w.key("skills").begin_array();
  for (const auto& s : v.skills) {
    w.begin_object().key("name").string(s.name).key("description").string(s.description).key("path");
    optional_string(w, s.path);
    w.end_object();
  }
  w.end_array().end_object();
}

void write_json(json::Writer& w, const DesktopAgentBuilderDraft& v) {
  w.begin_object();
  w.key("name").string(v.name).key("role").string(v.role).key("description").string(v.description);
  w.key("systemPrompt").string(v.system_prompt).key("sourceSummary").string(v.source_summary).key("boundaries");
  string_list(w, v.boundaries);
  w.key("access").string(v.access).key("provider");
  optional_string(w, v.provider);
  w.key("model");
  optional_string(w, v.model);
  w.key("thinking");
  optional_string(w, v.thinking);
  w.key("tools");
  string_list(w, v.tools);
  w.key("plugins");
  string_list(w, v.plugins);
  w.key("skills").begin_array();
  for (const auto& s : v.skills) {
    w.begin_object()
        .key("name")
        .string(s.name)
        .key("description")
        .string(s.description)
        .key("path")
        .string(s.path)
        .key("content")
        .string(s.content)
        .end_object();
  }
  w.end_array().end_object();
}

DesktopAgentBuilderAgentFile read_agent_file(const json::Value& v) {
  DesktopAgentBuilderAgentFile a;
  json::read_struct(
      v, "DesktopAgentBuilderAgentFile",
      {
          {"name", json::Required, set_string(a.name)},
          {"role", json::Defaulted, set_string(a.role)},
          {"description", json::Defaulted, set_string(a.description)},
          {"sourceSummary", json::Defaulted, set_string(a.source_summary)},
          {"boundaries", json::Defaulted, set_list(a.boundaries)},
          {"model", json::Defaulted, [&](const json::Value& x) { a.model = read_model_file(x); }},
          {"access", json::Defaulted, set_string(a.access)},
          {"tools", json::Defaulted, set_list(a.tools)},
          {"plugins", json::Defaulted, set_list(a.plugins)},
          {"skills", json::Defaulted, [&](const json::Value& x) { a.skills = json::read_seq(x, read_skill_file); }},
      });
  return a;
}

DesktopAgentBuilderSeed read_seed(const json::Value& v) {
  DesktopAgentBuilderSeed s;
  json::read_struct(
      v, "DesktopAgentBuilderSeed",
      {
          {"name", json::Defaulted, set_string(s.name)},
          {"role", json::Defaulted, set_string(s.role)},
          {"description", json::Defaulted, set_string(s.description)},
          {"systemPrompt", json::Defaulted, set_string(s.system_prompt)},
          {"sourceSummary", json::Defaulted, set_string(s.source_summary)},
          {"boundaries", json::Defaulted, set_list(s.boundaries)},
          {"access", json::Defaulted, set_string(s.access)},
          {"provider", json::Defaulted, set_optional(s.provider)},
          {"model", json::Defaulted, set_optional(s.model)},
          {"thinking", json::Defaulted, set_optional(s.thinking)},
          {"tools", json::Defaulted, set_list(s.tools)},
          {"plugins", json::Defaulted, set_list(s.plugins)},
          {"skills", json::Defaulted, [&](const json::Value& x) { s.skills = json::read_seq(x, read_skill_seed); }},
      },
      {.positional = true});
  return s;
}

DesktopAgentBuilderDraft read_draft(const json::Value& v) {
  DesktopAgentBuilderDraft d;
  json::read_struct(
      v, "DesktopAgentBuilderDraft",
      {
          {"name", json::Required, set_string(d.name)},
          {"role", json::Required, set_string(d.role)},
          {"description", json::Required, set_string(d.description)},
          {"systemPrompt", json::Required, set_string(d.system_prompt)},
          {"sourceSummary", json::Required, set_string(d.source_summary)},
          {"boundaries", json::Required, set_list(d.boundaries)},
          {"access", json::Required, set_string(d.access)},
          {"provider", json::Optional, set_optional(d.provider)},
          {"model", json::Optional, set_optional(d.model)},
          {"thinking", json::Optional, set_optional(d.thinking)},
          {"tools", json::Required, set_list(d.tools)},
          {"plugins", json::Required, set_list(d.plugins)},
          {"skills", json::Required, [&](const json::Value& x) { d.skills = json::read_seq(x, read_skill_draft); }},
      },
      {.positional = true});
  return d;
}

}  // namespace tamsu::desktop::chat::agent_builder
