/*
 * Converts the builder's records to and from JSON, with one describe function per record naming
 * its fields for both directions. Writer visits the fields and emits them at once. Reader first
 * collects them as a list of keys and setters, which read_into then applies to the JSON value.
 * kShape adds how strict each record is when read, and nested records go through the same path
 * again.
 */
#include "tamsu/desktop/chat/agent_builder/records.hpp"

#include <type_traits>

#include "tamsu/core/json/field_list.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"

namespace tamsu::desktop::chat::agent_builder {

namespace json = core::json;

namespace {

// Each record's fields, said once, in the order they are written and read.

using core::json::RecordOf;

template <class V, RecordOf<DesktopAgentBuilderModelFile> R>
void describe(V& v, R& r) {
  v("provider", r.provider);
  v("model", r.model);
  v("thinking", r.thinking);
}

template <class V, RecordOf<DesktopAgentBuilderSkillFile> R>
void describe(V& v, R& r) {
  v("name", r.name);
  v("description", r.description);
  v("path", r.path);
}

template <class V, RecordOf<DesktopAgentBuilderAgentFile> R>
void describe(V& v, R& r) {
  v("name", r.name);
  v("role", r.role);
  v("description", r.description);
  v("sourceSummary", r.source_summary);
  v("boundaries", r.boundaries);
  v("model", r.model);
  v("access", r.access);
  v("tools", r.tools);
  v("plugins", r.plugins);
  v("skills", r.skills);
}

template <class V, RecordOf<DesktopAgentBuilderSkillSeed> R>
void describe(V& v, R& r) {
  v("name", r.name);
  v("description", r.description);
  v("content", r.content);
}

// The order counts beyond looks: this record also has an array form, read by position as name,
// description, path, content. Moving a line changes what such an array means.
template <class V, RecordOf<DesktopAgentBuilderSkillDraft> R>
void describe(V& v, R& r) {
  v("name", r.name);
  v("description", r.description);
  v("path", r.path);
  v("content", r.content);
}

// A seed and a draft have the same fields but for their skills' records.
template <class V, class R>
requires RecordOf<R, DesktopAgentBuilderSeed> || RecordOf<R, DesktopAgentBuilderDraft>
void describe(V& v, R& r) {
  v("name", r.name);
  v("role", r.role);
  v("description", r.description);
  v("systemPrompt", r.system_prompt);
  v("sourceSummary", r.source_summary);
  v("boundaries", r.boundaries);
  v("access", r.access);
  v("provider", r.provider);
  v("model", r.model);
  v("thinking", r.thinking);
  v("tools", r.tools);
  v("plugins", r.plugins);
  v("skills", r.skills);
}

// Writing: every key, an absent value as null.
class Writer {
 public:
  explicit Writer(json::Writer& w) : w_(w) {}

  template <class T>
  void operator()(std::string_view key, const T& value) {
    w_.key(key);
    write(value);
  }

  template <class Record>
  void record(const Record& r) {
    w_.begin_object();
    describe(*this, r);
    w_.end_object();
  }

 private:
  void write(const std::string& v) { w_.string(v); }
  void write(const std::optional<std::string>& v) {
    if (v) {
      w_.string(*v);
    } else {
      w_.null();
    }
  }
  // Lists recurse through write, so one template serves both lists of strings and lists of
  // records.
  template <class T>
  void write(const std::vector<T>& items) {
    w_.begin_array();
    for (const auto& item : items) write(item);
    w_.end_array();
  }
  template <class Record>
  void write(const Record& r) {
    record(r);
  }

  json::Writer& w_;
};

// Reading: which fields a record requires, and whether its array form is read.
enum class Presence { NameRequired, AllDefaulted, Strict };
struct Shape {
  std::string_view name;
  Presence presence;
  bool positional;
};

// A record without its own specialization still compiles, but gets an empty name, NameRequired
// (the first enumerator) and no array form. Add one for each new record that is read.
template <class T>
constexpr Shape kShape{};
template <>
constexpr Shape kShape<DesktopAgentBuilderModelFile>{"DesktopAgentBuilderModelFile", Presence::AllDefaulted, false};
template <>
constexpr Shape kShape<DesktopAgentBuilderSkillFile>{"DesktopAgentBuilderSkillFile", Presence::NameRequired, false};
template <>
constexpr Shape kShape<DesktopAgentBuilderAgentFile>{"DesktopAgentBuilderAgentFile", Presence::NameRequired, false};
template <>
constexpr Shape kShape<DesktopAgentBuilderSkillSeed>{"DesktopAgentBuilderSkillSeed", Presence::NameRequired, true};
template <>
constexpr Shape kShape<DesktopAgentBuilderSeed>{"DesktopAgentBuilderSeed", Presence::AllDefaulted, true};
template <>
constexpr Shape kShape<DesktopAgentBuilderSkillDraft>{"DesktopAgentBuilderSkillDraft", Presence::Strict, true};
template <>
constexpr Shape kShape<DesktopAgentBuilderDraft>{"DesktopAgentBuilderDraft", Presence::Strict, true};

// Declared ahead because Reader calls it for nested records, while its body needs Reader.
template <class Record>
Record read_record(const json::Value& v);

class Reader {
 public:
  explicit Reader(Presence presence) : presence_(presence) {}

  template <class T>
  void operator()(std::string_view key, T& out) {
    // The setter keeps a reference to the field, so the record must stay in place until read_into
    // has run. Only optional strings count as optional; a list in a Strict record is required.
    fields_.push_back({key, presence_of(key, std::is_same_v<T, std::optional<std::string>>),
                       [&out](const json::Value& x) { read(x, out); }});
  }

  void read_into(const json::Value& v, const Shape& shape) const {
    json::read_struct(v, shape.name, std::span<const json::Field>(fields_), {.positional = shape.positional});
  }

 private:
  json::Presence presence_of(std::string_view key, bool optional) const {
    switch (presence_) {
      // An agent file holding nothing but a "name" is therefore enough, while one without it is an
      // error.
      case Presence::NameRequired: return key == "name" ? json::Required : json::Defaulted;
      case Presence::AllDefaulted: return json::Defaulted;
      case Presence::Strict: return optional ? json::Optional : json::Required;
    }
    return json::Required;
  }

  static void read(const json::Value& x, std::string& out) { out = json::read_string(x); }
  static void read(const json::Value& x, std::optional<std::string>& out) {
    out = json::read_optional(x, json::read_string);
  }
  static void read(const json::Value& x, std::vector<std::string>& out) { out = json::read_string_list(x); }
  template <class Record>
  static void read(const json::Value& x, std::vector<Record>& out) {
    out = json::read_seq(x, read_record<Record>);
  }
  template <class Record>
  static void read(const json::Value& x, Record& out) {
    out = read_record<Record>(x);
  }

  Presence presence_;
  std::vector<json::Field> fields_;
};

// `out` starts with its default values, describe registers its fields, and only read_into fills
// them. The order cannot change: before describe has run, the reader knows no fields.
template <class Record>
Record read_record(const json::Value& v) {
  Record out;
  Reader reader(kShape<Record>.presence);
  describe(reader, out);
  reader.read_into(v, kShape<Record>);
  return out;
}

}  // namespace

void write_json(json::Writer& w, const DesktopAgentBuilderAgentFile& v) { Writer(w).record(v); }
void write_json(json::Writer& w, const DesktopAgentBuilderDraft& v) { Writer(w).record(v); }

DesktopAgentBuilderAgentFile read_agent_file(const json::Value& v) {
  return read_record<DesktopAgentBuilderAgentFile>(v);
}
// A seed may leave out any field, so an empty object is accepted here, while read_draft refuses it
// for its missing required fields.
DesktopAgentBuilderSeed read_seed(const json::Value& v) { return read_record<DesktopAgentBuilderSeed>(v); }
DesktopAgentBuilderDraft read_draft(const json::Value& v) { return read_record<DesktopAgentBuilderDraft>(v); }

}  // namespace tamsu::desktop::chat::agent_builder
