/*
 * Keeps drafts on disk under one root: a folder per draft id, with the metadata and test report
 * beside the workspace, and a single index that maps a target key to the draft holding it. Reads
 * pass through parse_file and writes build the full text before replacing the file; file and JSON
 * failures both surface as BuilderError. An index entry repeats the ids held in the draft's
 * metadata, and metadata_for_association refuses a pair that disagrees. A key the index lacks can
 * be adopted from a scan of the draft folders, after which the index answers for it. Index changes
 * read the whole file, alter the copy and write it back whole.
 */
#include "tamsu/desktop/chat/agent_builder/storage.hpp"

#include <algorithm>

#include "chat/agent_builder/file_io.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/stamp.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/chat/uuid_text.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::desktop::chat::agent_builder {

namespace json = core::json;

namespace {

constexpr std::string_view kAssociationsFile = "associations.json";
constexpr std::string_view kMetadataFile = "builder.json";
constexpr std::string_view kTestReportFile = "test-report.json";

// Builds texts of the form "Unable to read <path>: <reason>". Being noreturn, it lets the
// functions that call it from a catch block end without a return value there.
[[noreturn]] void fail_io(std::string_view what, const fs::path& path, std::string_view error) {
  throw BuilderError(std::string(what) + " " + path.string() + ": " + std::string(error));
}

std::string read_file_text(const fs::path& path) {
  try {
    return file_io::read_text(path);
  } catch (const file_io::FileError& e) {
    fail_io("Unable to read", path, e.what());
  }
}

// The reader runs inside the same try as the parser, so malformed JSON and well-formed JSON of the
// wrong shape give the same "Unable to parse" error. A failed file read is reported earlier, by
// read_file_text, with its own wording.
template <class Read>
auto parse_file(const fs::path& path, Read&& read) {
  const std::string text = read_file_text(path);
  try {
    return read(json::parse(text));
  } catch (const json::ReadError& e) {
    fail_io("Unable to parse", path, e.what());
  }
}

// The key names must stay equal to those in write_json for the same type, since builder.json is
// written by one and read by the other. Status is taken as free text; its meaning is tested where
// it is used.
DesktopAgentBuilderMetadata read_metadata_value(const json::Value& v) {
  DesktopAgentBuilderMetadata m;
  json::read_struct(
      v, "DesktopAgentBuilderMetadata",
      {
          {"draftId", json::Required, [&](const json::Value& x) { m.draft_id = json::read_string(x); }},
          {"targetKey", json::Required, [&](const json::Value& x) { m.target_key = json::read_string(x); }},
          {"sessionId", json::Required, [&](const json::Value& x) { m.session_id = json::read_string(x); }},
          {"status", json::Required, [&](const json::Value& x) { m.status = json::read_string(x); }},
          {"createdAtMs", json::Required, [&](const json::Value& x) { m.created_at_ms = json::read_i64(x); }},
          {"updatedAtMs", json::Required, [&](const json::Value& x) { m.updated_at_ms = json::read_i64(x); }},
      },
      {.positional = true});
  return m;
}

DesktopAgentBuilderAssociation read_association_value(const json::Value& v) {
  DesktopAgentBuilderAssociation a;
  json::read_struct(
      v, "DesktopAgentBuilderAssociation",
      {
          {"draftId", json::Required, [&](const json::Value& x) { a.draft_id = json::read_string(x); }},
          {"sessionId", json::Required, [&](const json::Value& x) { a.session_id = json::read_string(x); }},
          {"updatedAtMs", json::Required, [&](const json::Value& x) { a.updated_at_ms = json::read_i64(x); }},
      },
      {.positional = true});
  return a;
}

// The version is stored here without being judged; read_associations rejects what it does not
// support.
DesktopAgentBuilderAssociationIndex read_index_value(const json::Value& v) {
  DesktopAgentBuilderAssociationIndex index;
  // Whatever a default-constructed index holds is dropped first, so the result has just the
  // entries found in the file.
  index.associations.clear();
  json::read_struct(v, "DesktopAgentBuilderAssociationIndex",
                    {
                        {"version", json::Required, [&](const json::Value& x) { index.version = json::read_u32(x); }},
                        {"associations", json::Defaulted,
                         [&](const json::Value& x) {
                           // Checked by hand because the loop below walks object members; another
                           // JSON type is reported as a type error instead of being read as an
                           // empty map.
                           if (!x.is_object()) json::fail_invalid_type(x, "a map");
                           for (const auto& member : x.members()) {
                             // A key given twice keeps its last value, as a map does.
                             index.associations[member.key] = read_association_value(member.value);
                           }
                         }},
                    },
                    {.positional = true});
  return index;
}

DesktopAgentBuilderTestReport read_report_value(const json::Value& v) {
  DesktopAgentBuilderTestReport r;
  json::read_struct(
      v, "DesktopAgentBuilderTestReport",
      {
          {"passed", json::Required, [&](const json::Value& x) { r.passed = json::read_bool(x); }},
          {"fingerprint", json::Required, [&](const json::Value& x) { r.fingerprint = json::read_string(x); }},
          {"summary", json::Required, [&](const json::Value& x) { r.summary = json::read_string(x); }},
          {"testedAtMs", json::Required, [&](const json::Value& x) { r.tested_at_ms = json::read_u64(x); }},
      },
      {.positional = true});
  return r;
}

void write_association(json::Writer& w, const DesktopAgentBuilderAssociation& a) {
  w.begin_object()
      .key("draftId")
      .string(a.draft_id)
      .key("sessionId")
      .string(a.session_id)
      .key("updatedAtMs")
      .i64(a.updated_at_ms)
      .end_object();
}

// Copies the three fields the index repeats. The two ids are compared with the metadata later on,
// but the time is not, so it may lag behind builder.json without making the entry invalid.
DesktopAgentBuilderAssociation association_of(const DesktopAgentBuilderMetadata& m) {
  return {m.draft_id, m.session_id, m.updated_at_ms};
}

bool reads_as_uuid(std::string_view text) { return is_uuid_text(text); }

// The candidate of one key: a "draft" outranks any other status, then the
// newer wins, and of equals the one listed later.
std::optional<DesktopAgentBuilderMetadata> choose_candidate(const std::vector<DesktopAgentBuilderMetadata>& candidates,
                                                            std::string_view target_key) {
  std::optional<DesktopAgentBuilderMetadata> best;
  for (const auto& c : candidates) {
    if (c.target_key != target_key) continue;
    // Pairs compare their first part first, and true is greater than false: a draft at time 100
    // gives (true, 100), which beats (false, 500). Using >= instead of > is what lets a later
    // equal replace an earlier one.
    if (!best ||
        std::pair(c.status == "draft", c.updated_at_ms) >= std::pair(best->status == "draft", best->updated_at_ms)) {
      best = c;
    }
  }
  return best;
}

}  // namespace

void write_json(json::Writer& w, const DesktopAgentBuilderMetadata& v) {
  w.begin_object()
      .key("draftId")
      .string(v.draft_id)
      .key("targetKey")
      .string(v.target_key)
      .key("sessionId")
      .string(v.session_id)
      .key("status")
      .string(v.status)
      .key("createdAtMs")
      .i64(v.created_at_ms)
      .key("updatedAtMs")
      .i64(v.updated_at_ms)
      .end_object();
}

void write_json(json::Writer& w, const DesktopAgentBuilderTestReport& v) {
  w.begin_object()
      .key("passed")
      .boolean(v.passed)
      .key("fingerprint")
      .string(v.fingerprint)
      .key("summary")
      .string(v.summary)
      .key("testedAtMs")
      .u64(v.tested_at_ms)
      .end_object();
}

// A clock set before the epoch gives a negative count, which is raised to 0.
std::int64_t builder_now_ms(const core::Clock& clock) { return std::max<std::int64_t>(0, core::now_ms(clock)); }

fs::path builder_root() { return core::config::preferred_global_settings_dir() / kBuilderRootName; }

// The UUID check is what keeps the result directly below builder_root: text such as "../x" throws
// instead of becoming part of a path. Surrounding whitespace is trimmed off, and whether the
// folder exists is not looked at.
fs::path container_for_draft(std::string_view draft_id) {
  const std::string_view trimmed = core::text::trim(draft_id);
  if (!reads_as_uuid(trimmed)) throw BuilderError("Tamsu Factory draft id is invalid");
  return builder_root() / std::string(trimmed);
}

// Neither trims nor checks the id; draft_id_from_session does both when it takes the result apart.
std::string builder_session_id(std::string_view draft_id) {
  return std::string(kBuilderSessionPrefix) + std::string(draft_id);
}

LoadedMetadata load_metadata(std::string_view draft_id) {
  const fs::path folder = container_for_draft(draft_id);
  return {folder / "workspace", read_json(folder / kMetadataFile)};
}

// Builds the record in memory only. To be found again it has to be saved with write_metadata and
// entered in the index with associate_builder.
DesktopAgentBuilderMetadata new_metadata(std::string_view target_key, const core::Clock& clock) {
  DesktopAgentBuilderMetadata m;
  m.draft_id = session::generate_uuid();
  m.target_key = std::string(target_key);
  // Derived from the draft id, so the id must be set first; the later code relies on one leading
  // to the other.
  m.session_id = builder_session_id(m.draft_id);
  m.status = "draft";
  m.created_at_ms = builder_now_ms(clock);
  // Copied instead of read from the clock again, so a new draft has exactly equal times.
  m.updated_at_ms = m.created_at_ms;
  return m;
}

// Rejects a bare name, whose parent is empty, and a root, which is its own parent. Without this
// the metadata could land in the current folder or in the workspace itself.
fs::path draft_container(const fs::path& workspace) {
  const fs::path parent = workspace.parent_path();
  if (parent.empty() || parent == workspace) throw BuilderError("Tamsu Factory workspace is invalid");
  return parent;
}

// The metadata goes beside the workspace, not into it. The fingerprint covers workspace files, so
// a change of status or time here does not make a test report out of date.
void write_metadata(const fs::path& workspace, const DesktopAgentBuilderMetadata& metadata) {
  const fs::path folder = draft_container(workspace);
  write_json(folder / kMetadataFile, [&](json::Writer& w) { write_json(w, metadata); });
}

// Reads builder metadata and nothing else, despite the general name.
DesktopAgentBuilderMetadata read_json(const fs::path& path) { return parse_file(path, read_metadata_value); }

// A missing file throws like a damaged one; status_from_metadata treats both as untested.
DesktopAgentBuilderTestReport read_test_report(const fs::path& draft_folder) {
  return parse_file(draft_folder / kTestReportFile, read_report_value);
}

// The callback fills a string first and the file is replaced afterwards, so an exception from the
// callback leaves the file on disk as it was.
void write_json(const fs::path& path, const std::function<void(json::Writer&)>& write) {
  std::string text;
  json::Writer w(text, 2);
  write(w);
  text.push_back('\n');
  try {
    file_io::replace_file(path, text);
  } catch (const file_io::FileError& e) {
    fail_io("Unable to write", path, e.what());
  }
}

// An existing file is kept whatever it contains, so repeating the call does not overwrite edits.
void write_if_missing(const fs::path& path, std::string_view bytes) {
  if (file_io::exists(path)) return;
  const fs::path parent = path.parent_path();
  // A bare file name has an empty parent, and then there is no folder to create.
  if (!parent.empty()) {
    try {
      file_io::create_directories(parent);
    } catch (const file_io::FileError& e) {
      fail_io("Unable to create", parent, e.what());
    }
  }
  try {
    file_io::replace_file(path, bytes);
  } catch (const file_io::FileError& e) {
    fail_io("Unable to write", path, e.what());
  }
}

// A missing index means no draft has been associated yet and reads as a default one. A damaged or
// unsupported index throws instead, which also stops the callers from writing a nearly empty index
// over it.
DesktopAgentBuilderAssociationIndex read_associations(const fs::path& root) {
  const fs::path path = root / kAssociationsFile;
  if (!file_io::exists(path)) return {};
  auto index = parse_file(path, read_index_value);
  if (index.version != 1) throw BuilderError("Tamsu Factory build associations use an unsupported version");
  return index;
}

// Creates the root first, because on first use there may be no folder to hold the file. The
// version is written back as it stands in the index passed in.
void write_associations(const fs::path& root, const DesktopAgentBuilderAssociationIndex& index) {
  try {
    file_io::create_directories(root);
  } catch (const file_io::FileError& e) {
    throw BuilderError(std::string("Unable to create Tamsu Factory storage: ") + e.what());
  }
  write_json(root / kAssociationsFile, [&](json::Writer& w) {
    w.begin_object().key("version").u64(index.version).key("associations").begin_object();
    for (const auto& [key, association] : index.associations) {
      w.key(key);
      write_association(w, association);
    }
    w.end_object().end_object();
  });
}

// Takes the key over from whichever draft held it, without a check; retarget_builder is the
// variant that refuses. The draft's own metadata file is not written here.
void associate_builder(const DesktopAgentBuilderMetadata& metadata) {
  const fs::path root = builder_root();
  auto index = read_associations(root);
  index.associations[metadata.target_key] = association_of(metadata);
  write_associations(root, index);
}

void remove_builder_association(const DesktopAgentBuilderMetadata& metadata) {
  const fs::path root = builder_root();
  auto index = read_associations(root);
  auto it = index.associations.find(metadata.target_key);
  // The key may have passed to another draft since. If draft A is removed while the entry names
  // draft B, B keeps its entry and the file is not rewritten.
  if (it == index.associations.end() || it->second.draft_id != metadata.draft_id) return;
  index.associations.erase(it);
  write_associations(root, index);
}

// Moves a draft to another key in the index and in the caller's metadata object, but not in
// builder.json. The caller must save the metadata as well, or metadata_for_association will find
// the old key there and reject the pair. Passing the draft's present key simply refreshes its
// entry.
void retarget_builder(DesktopAgentBuilderMetadata& metadata, std::string_view target_key) {
  const fs::path root = builder_root();
  auto index = read_associations(root);
  const std::string key(target_key);
  // Checked before anything is changed, so a refusal leaves both the index and the metadata
  // untouched.
  if (auto held = index.associations.find(key);
      held != index.associations.end() && held->second.draft_id != metadata.draft_id) {
    throw BuilderError("That artifact already belongs to another Factory build session");
  }
  // Has to run while metadata still carries the old key. The old entry is erased only when this
  // draft holds it; another draft's claim on that key stays.
  if (auto current = index.associations.find(metadata.target_key);
      current != index.associations.end() && current->second.draft_id == metadata.draft_id) {
    index.associations.erase(current);
  }
  metadata.target_key = key;
  index.associations[key] = association_of(metadata);
  write_associations(root, index);
}

// Turns an index entry into the draft's metadata, or throws. A failed read is replaced by a
// message about recovery, so the path and the underlying cause do not reach the caller.
DesktopAgentBuilderMetadata metadata_for_association(const fs::path& root, std::string_view target_key,
                                                     const DesktopAgentBuilderAssociation& association) {
  const std::string_view trimmed = core::text::trim(association.draft_id);
  if (!reads_as_uuid(trimmed)) throw BuilderError("Tamsu Factory draft id is invalid");
  DesktopAgentBuilderMetadata m;
  try {
    m = read_json(root / std::string(trimmed) / kMetadataFile);
  } catch (const BuilderError&) {
    throw BuilderError(
        "This Factory build session is unavailable. Recover it from the published artifact to continue.");
  }
  // The entry and the metadata are separate files that can drift apart, so key, draft id and
  // session id must agree exactly. A discarded draft is refused even when they do.
  if (m.target_key != target_key || m.draft_id != association.draft_id || m.session_id != association.session_id ||
      m.status == "discarded") {
    throw BuilderError(
        "This Factory build association is invalid. Recover it from the published artifact to continue.");
  }
  return m;
}

// Names come back sorted, which matters because choose_candidate settles ties by position: the
// same folders then give the same winner. A root that cannot be listed gives an empty list rather
// than an error.
std::vector<DesktopAgentBuilderMetadata> migration_candidates(const fs::path& root) {
  std::vector<DesktopAgentBuilderMetadata> out;
  std::vector<std::string> names;
  try {
    names = file_io::sorted_names(root);
  } catch (const file_io::FileError&) {
    return out;
  }
  for (const auto& name : names) {
    try {
      auto m = read_json(root / name / kMetadataFile);
      if (m.status != "discarded") out.push_back(std::move(m));
    } catch (const BuilderError&) {
      // Not a draft (the index itself, a folder without metadata).
    }
  }
  return out;
}

// An index entry settles the matter: if its draft is damaged this throws, and does not fall back
// to the scan. Without an entry the best scanned draft is adopted and saved, so later calls take
// the first branch. An empty result means the key has no usable draft.
std::optional<DesktopAgentBuilderMetadata> resolve_builder(std::string_view target_key) {
  const fs::path root = builder_root();
  auto index = read_associations(root);
  if (auto it = index.associations.find(std::string(target_key)); it != index.associations.end()) {
    return metadata_for_association(root, target_key, it->second);
  }
  auto chosen = choose_candidate(migration_candidates(root), target_key);
  if (!chosen) return std::nullopt;
  index.associations[std::string(target_key)] = association_of(*chosen);
  write_associations(root, index);
  return chosen;
}

// Adopts drafts for keys the index lacks, then resolves each entry on its own. A broken entry
// carries its error text in place of metadata, so one bad draft does not hide the others.
std::vector<BuilderAssociationEntry> all_builder_associations() {
  const fs::path root = builder_root();
  auto index = read_associations(root);
  const auto candidates = migration_candidates(root);
  std::map<std::string, DesktopAgentBuilderAssociation> adopted;
  for (const auto& c : candidates) {
    // The first draft met for a key picks the winner among all the candidates of that key. With
    // two drafts for the same key, the second finds it in adopted and is skipped.
    if (index.associations.contains(c.target_key) || adopted.contains(c.target_key)) continue;
    if (auto chosen = choose_candidate(candidates, c.target_key)) adopted[c.target_key] = association_of(*chosen);
  }
  if (!adopted.empty()) {
    // merge moves over entries whose key is absent from the index; the loop above admitted no
    // others, so existing associations cannot be replaced here.
    index.associations.merge(adopted);
    write_associations(root, index);
  }
  std::vector<BuilderAssociationEntry> out;
  for (const auto& [key, association] : index.associations) {
    // The empty string is a placeholder; either the try or the catch below replaces it.
    BuilderAssociationEntry entry{key, association, std::string()};
    try {
      entry.metadata = metadata_for_association(root, key, association);
    } catch (const BuilderError& e) {
      entry.metadata = std::string(e.what());
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace tamsu::desktop::chat::agent_builder
