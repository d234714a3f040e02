/*
 * Turns records into JSON and JSON back into request records, with both directions driven by
 * describe, which hands a record's fields to a visitor. JsonWriter is the visitor that stores each
 * value at once, while Fields only collects readers and runs them later in read. Nested records
 * recurse, through write_value on the way out and read_request on the way in. Since the positional
 * form goes by slot, the order of fields in describe is part of the input format.
 */
#include "tamsu/desktop/canonical_sessions/models.hpp"

#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "canonical_sessions/record_fields.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/requests.hpp"

namespace tamsu::desktop::canonical_sessions {

namespace json = core::json;
using nlohmann::ordered_json;

namespace {

// The scalar overloads and the tree overload end the recursion: optionals, lists and records are
// taken apart until one of these is reached.
ordered_json write_value(const std::string& v) { return v; }
ordered_json write_value(std::int64_t v) { return v; }
ordered_json write_value(bool v) { return v; }
// A free-form value keeps the sorted keys of its tree.
ordered_json write_value(const OptionalTree& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// Declared ahead of its body because the optional and list overloads must be able to reach nested
// records, while the body needs JsonWriter, which itself calls write_value.
template <Described T>
ordered_json write_value(const T& record);

// An empty optional becomes an explicit null, so its key still appears in the output. For a
// free-form tree the non-template overload above is preferred over this one.
template <class T>
ordered_json write_value(const std::optional<T>& v) {
  return v ? write_value(*v) : ordered_json(nullptr);
}

// An empty list is written as [] and not as null, because the array is created before the loop.
template <class T>
ordered_json write_value(const std::vector<T>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(write_value(item));
  return out;
}

// Every field under its key, in the record's order; an alias is only read.
class JsonWriter {
 public:
  template <class T>
  void operator()(std::string_view key, const T& value, std::string_view /*alias*/ = {}) {
    // ordered_json appends a new key at the end, which is what keeps the output in the order of
    // the describe calls.
    out_[std::string(key)] = write_value(value);
  }
  // Moves the object out, so the writer is spent after this call.
  ordered_json take() { return std::move(out_); }

 private:
  ordered_json out_ = ordered_json::object();
};

template <Described T>
ordered_json write_value(const T& record) {
  JsonWriter writer;
  describe(writer, record);
  return writer.take();
}

}  // namespace

// The indent of -1 gives one line, and non-ASCII text is written as it is instead of being
// escaped. With the replace handler, invalid UTF-8 comes out as the replacement character; the
// default handler would throw.
std::string dump_compact(const ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Gives each listed record a to_json that callers outside can link to, as the write_value
// templates are local to this source. A further record needs an entry in the list as well as a
// describe function.
#define TAMSU_RECORD_WRITER(Record) \
  ordered_json to_json(const Record& r) { return write_value(r); }
TAMSU_RECORD_WRITER(CanonicalLocalProfile)
TAMSU_RECORD_WRITER(CanonicalIdentity)
TAMSU_RECORD_WRITER(CanonicalSession)
TAMSU_RECORD_WRITER(CanonicalPresence)
TAMSU_RECORD_WRITER(CanonicalSessionMessage)
TAMSU_RECORD_WRITER(CanonicalSessionParticipant)
TAMSU_RECORD_WRITER(CanonicalDelegatedExchange)
TAMSU_RECORD_WRITER(CanonicalContextSnapshot)
TAMSU_RECORD_WRITER(CanonicalSessionSummary)
TAMSU_RECORD_WRITER(CanonicalMessageSourceRef)
TAMSU_RECORD_WRITER(LegacyCloudGroupTitleNoticeSessionRepair)
TAMSU_RECORD_WRITER(OpenCanonicalSessionFastResult)
TAMSU_RECORD_WRITER(CanonicalGroupMembershipDelta)
TAMSU_RECORD_WRITER(CanonicalProfileIdentityDelta)
TAMSU_RECORD_WRITER(CanonicalMessageDeliveryDelta)
TAMSU_RECORD_WRITER(CanonicalReadCursorDelta)
TAMSU_RECORD_WRITER(CanonicalMessagePage)
TAMSU_RECORD_WRITER(ClassifyLegacyCloudGroupTitleNoticesResponse)
#undef TAMSU_RECORD_WRITER

// Reading -------------------------------------------------------------------

namespace {

using Read = std::function<void(const json::Value&)>;

// One record's fields in declaration order. A field with an alias is matched
// under both names in the object form; the positional form has one slot each.
class Fields {
 public:
  // The reader keeps a reference to the caller's member, so the record has to stay alive and in
  // place until read has run. The other typed methods here follow the same pattern.
  Fields& text(std::string_view key, std::string& out) {
    return add(key, json::Required, [&out](const json::Value& v) { out = json::read_string(v); });
  }
  Fields& opt_text(std::string_view key, OptionalText& out, std::string_view alias = {}) {
    return add(
        key, json::Optional, [&out](const json::Value& v) { out = json::read_optional(v, json::read_string); }, alias);
  }
  Fields& integer(std::string_view key, std::int64_t& out) {
    return add(key, json::Required, [&out](const json::Value& v) { out = json::read_i64(v); });
  }
  Fields& opt_integer(std::string_view key, OptionalInt& out) {
    return add(key, json::Optional, [&out](const json::Value& v) { out = json::read_optional(v, json::read_i64); });
  }
  Fields& boolean(std::string_view key, bool& out) {
    return add(key, json::Required, [&out](const json::Value& v) { out = json::read_bool(v); });
  }
  Fields& texts(std::string_view key, std::vector<std::string>& out) {
    return add(key, json::Required, [&out](const json::Value& v) { out = json::read_string_list(v); });
  }
  // Any value; null is a present value.
  Fields& value(std::string_view key, core::json::Tree& out) {
    return add(key, json::Required, [&out](const json::Value& v) { out = json::read_tree(v); });
  }
  Fields& opt_value(std::string_view key, OptionalTree& out) {
    // Null clears the member, whereas value() would store null as a tree of its own.
    return add(key, json::Optional, [&out](const json::Value& v) {
      if (v.is_null()) {
        out.reset();
      } else {
        out = json::read_tree(v);
      }
    });
  }
  // A list whose missing key (or missing trailing element) reads as empty.
  Fields& defaulted_values(std::string_view key, std::vector<core::json::Tree>& out) {
    return add(key, json::Defaulted, [&out](const json::Value& v) {
      // Cleared first, so entries the record held before do not mix with the ones read now.
      out.clear();
      for (const auto& item : json::read_seq(v, json::read_tree)) out.emplace_back(item);
    });
  }
  template <class T>
  Fields& records(std::string_view key, std::vector<T>& out) {
    // Each element is read into a fresh record by its own read_request overload, which builds its
    // own Fields. Aliases and duplicate checks therefore apply per element. An element type must
    // be default-constructible and have such an overload.
    return add(key, json::Required, [&out](const json::Value& v) {
      out = json::read_seq(v, [](const json::Value& item) {
        T record;
        read_request(item, record);
        return record;
      });
    });
  }

  // The member's type picks its reader: optional members may be missing.
  template <class T>
  void operator()(std::string_view key, T& out, std::string_view alias = {}) {
    // The type is tested at compile time, so just one branch is instantiated per member. Only
    // optional text passes its alias on; for the other types the alias has no effect.
    if constexpr (std::is_same_v<T, std::string>) {
      text(key, out);
    } else if constexpr (std::is_same_v<T, OptionalText>) {
      opt_text(key, out, alias);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      integer(key, out);
    } else if constexpr (std::is_same_v<T, OptionalInt>) {
      opt_integer(key, out);
    } else if constexpr (std::is_same_v<T, bool>) {
      boolean(key, out);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      texts(key, out);
    } else if constexpr (std::is_same_v<T, core::json::Tree>) {
      value(key, out);
    } else if constexpr (std::is_same_v<T, OptionalTree>) {
      opt_value(key, out);
    } else if constexpr (std::is_same_v<T, std::vector<core::json::Tree>>) {
      defaulted_values(key, out);
    } else {
      // What is left must be a vector of records; another member type fails to compile here, since
      // records() takes nothing else.
      records(key, out);
    }
  }

  void read(const json::Value& v, std::string_view name) const {
    json::StructOptions options;
    options.positional = true;
    // Aliases are left out of the positional form because they would be appended as extra slots.
    // Without aliases, the plain field list serves both forms.
    if (!v.is_object() || aliases_.empty()) {
      json::read_struct(v, name, std::span<const json::Field>(fields_), options);
      return;
    }
    // The object form also knows the aliases: each shares its field's reader,
    // and a field met under both names is a duplicate of its first name.
    std::vector<json::Field> all = fields_;
    // One counter per field, shared by the readers of its main name and its alias. With two fields
    // where the second has an alias, the list grows to three entries, and entries 1 and 2 both
    // count in seen[1].
    std::vector<int> seen(fields_.size(), 0);
    for (std::size_t i = 0; i < all.size(); ++i) {
      Read inner = all[i].read;
      std::string_view first = all[i].key;
      // Captures the original reader by value, because all[i].read is being replaced by the
      // wrapper that calls it. The counters are captured by reference, which holds because
      // read_struct runs before this function returns.
      all[i].read = [inner, first, &seen, i](const json::Value& x) {
        // Checked before the inner reader runs, so a second occurrence is rejected without
        // overwriting the value already read.
        if (seen[i]++) fail_duplicate(first);
        inner(x);
      };
    }
    for (const auto& [index, alias] : aliases_) {
      Read inner = fields_[index].read;
      std::string_view first = fields_[index].key;
      // The alias entry is optional, so input that uses only the main name does not fail for lack
      // of the alias.
      all.push_back(json::Field{alias, json::Optional, [inner, first, &seen, index = index](const json::Value& x) {
                                  if (seen[index]++) fail_duplicate(first);
                                  inner(x);
                                }});
    }
    json::read_struct(v, name, std::span<const json::Field>(all), options);
  }

 private:
  [[noreturn]] static void fail_duplicate(std::string_view key) {
    // Reports the main key even if the input repeated the field under its alias.
    throw json::ReadError(json::ReadError::Kind::DuplicateField, "duplicate field `" + std::string(key) + "`");
  }

  Fields& add(std::string_view key, json::Presence presence, Read read, std::string_view alias = {}) {
    // Recorded before the push, while fields_.size() is still the index the new field is about to
    // get. Swapping the two lines would tie the alias to the following index.
    if (!alias.empty()) aliases_.emplace_back(fields_.size(), alias);
    fields_.push_back(json::Field{key, presence, std::move(read)});
    return *this;
  }

  std::vector<json::Field> fields_;
  // Pairs of an index into fields_ and the second name for that field.
  std::vector<std::pair<std::size_t, std::string_view>> aliases_;
};

// Works in two steps: describe only registers readers bound to the members of out, and nothing is
// written to out until read consumes the value. If reading throws midway, out may be partly
// filled.
template <Described T>
void read_described(const json::Value& v, T& out, std::string_view name) {
  Fields fields;
  describe(fields, out);
  fields.read(v, name);
}

}  // namespace

// The overloads from here on differ only in the record type and the name passed along. They are
// also what records() calls for list elements, so a type used in such a list needs one.
void read_request(const json::Value& v, OpenCanonicalSessionRequest& out) {
  read_described(v, out, "OpenCanonicalSessionRequest");
}

void read_request(const json::Value& v, AppendCanonicalMessageRequest& out) {
  read_described(v, out, "AppendCanonicalMessageRequest");
}

void read_request(const json::Value& v, UpsertCanonicalIdentityRequest& out) {
  read_described(v, out, "UpsertCanonicalIdentityRequest");
}

void read_request(const json::Value& v, UpdateCanonicalMessageDeliveryRequest& out) {
  read_described(v, out, "UpdateCanonicalMessageDeliveryRequest");
}

void read_request(const json::Value& v, CreateCanonicalDelegatedExchangeRequest& out) {
  read_described(v, out, "CreateCanonicalDelegatedExchangeRequest");
}

void read_request(const json::Value& v, UpdateCanonicalPresenceRequest& out) {
  read_described(v, out, "UpdateCanonicalPresenceRequest");
}

void read_request(const json::Value& v, RenameCanonicalSessionRequest& out) {
  read_described(v, out, "RenameCanonicalSessionRequest");
}

void read_request(const json::Value& v, UpdateCanonicalSessionMetadataRequest& out) {
  read_described(v, out, "UpdateCanonicalSessionMetadataRequest");
}

void read_request(const json::Value& v, AddCanonicalSessionParticipantsRequest& out) {
  read_described(v, out, "AddCanonicalSessionParticipantsRequest");
}

void read_request(const json::Value& v, RemoveCanonicalSessionParticipantRequest& out) {
  read_described(v, out, "RemoveCanonicalSessionParticipantRequest");
}

void read_request(const json::Value& v, SetCanonicalSessionParticipantRoleRequest& out) {
  read_described(v, out, "SetCanonicalSessionParticipantRoleRequest");
}

void read_request(const json::Value& v, MarkCanonicalSessionReadRequest& out) {
  read_described(v, out, "MarkCanonicalSessionReadRequest");
}

void read_request(const json::Value& v, AdoptCloudProfileIdentityRequest& out) {
  read_described(v, out, "AdoptCloudProfileIdentityRequest");
}

void read_request(const json::Value& v, CanonicalGroupMembershipUpdate& out) {
  read_described(v, out, "CanonicalGroupMembershipUpdate");
}

void read_request(const json::Value& v, CanonicalGroupMemberJoinEvent& out) {
  read_described(v, out, "CanonicalGroupMemberJoinEvent");
}

void read_request(const json::Value& v, AddCanonicalGroupMembersRequest& out) {
  read_described(v, out, "AddCanonicalGroupMembersRequest");
}

void read_request(const json::Value& v, CanonicalTimelineCursor& out) {
  read_described(v, out, "CanonicalTimelineCursor");
}

// This record is also in the writer list above, so a changed key in its describe affects output
// and input alike.
void read_request(const json::Value& v, CanonicalMessageSourceRef& out) {
  read_described(v, out, "CanonicalMessageSourceRef");
}

void read_request(const json::Value& v, ClassifyLegacyCloudGroupTitleNoticeRequest& out) {
  read_described(v, out, "ClassifyLegacyCloudGroupTitleNoticeRequest");
}

// Defined in the chat_sync namespace beside its argument type, so an unqualified call finds it
// through that type.
void chat_sync::read_request(const json::Value& v, chat_sync::ChatSyncApplyRequest& out) {
  read_described(v, out, "ChatSyncApplyRequest");
}

void chat_sync::read_request(const json::Value& v, chat_sync::ChatSyncOutboxEnqueueRequest& out) {
  read_described(v, out, "ChatSyncOutboxEnqueueRequest");
}

void chat_sync::read_request(const json::Value& v, chat_sync::ChatSyncOutboxFailureRequest& out) {
  read_described(v, out, "ChatSyncOutboxFailureRequest");
}

// Errors from parsing or from the record reader are not caught here and reach the caller as
// exceptions.
AgentResponseProjection read_agent_response_projection(std::string_view text) {
  // Parsed as written, so a repeated key is seen by the record reader.
  json::Value v = json::parse(text);
  AgentResponseProjection out;
  read_described(v, out, "AgentResponseProjection");
  return out;
}

}  // namespace tamsu::desktop::canonical_sessions
