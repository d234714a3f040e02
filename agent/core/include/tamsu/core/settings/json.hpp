#pragma once
// JSON form of the settings record and its nested records.
//
// Reading is strict per record: an object only, each field under its key or
// its one second spelling (both spellings together are a duplicate), unknown
// keys skipped, wrong types, out-of-range numbers, fractions and a missing
// required key fail the whole read with json::ReadError.
//
// Writing follows the field order. In `Settings`, `execution_mode`,
// `agent_name` and `color_theme` are left out when unset and every other
// unset optional is written as null; nested records write every key (null
// when unset), except a package filter, which leaves out its unset lists.

#include <string>

#include "tamsu/core/settings/settings.hpp"

namespace tamsu::core::json {
class Value;
class Writer;
}  // namespace tamsu::core::json

namespace tamsu::core::settings {

Settings read_settings(const json::Value& v);
ExecutionMode read_execution_mode(const json::Value& v);
CompactionConfig read_compaction_config(const json::Value& v);
RetryConfig read_retry_config(const json::Value& v);
UpdateCheckSettings read_update_check_settings(const json::Value& v);
StorageSettings read_storage_settings(const json::Value& v);
ProjectSharedSource read_project_shared_source(const json::Value& v);
ModelOverride read_model_override(const json::Value& v);
ProviderOverride read_provider_override(const json::Value& v);
PackageEntry read_package_entry(const json::Value& v);
PackageFilter read_package_filter(const json::Value& v);

void write_settings(json::Writer& w, const Settings& s);
void write_compaction_config(json::Writer& w, const CompactionConfig& c);
void write_retry_config(json::Writer& w, const RetryConfig& r);
void write_update_check_settings(json::Writer& w, const UpdateCheckSettings& u);
void write_storage_settings(json::Writer& w, const StorageSettings& s);
void write_project_shared_source(json::Writer& w, const ProjectSharedSource& p);
void write_model_override(json::Writer& w, const ModelOverride& m);
void write_provider_override(json::Writer& w, const ProviderOverride& p);
void write_package_entry(json::Writer& w, const PackageEntry& p);

// The text of a settings file: two-space indentation, no final line break.
std::string to_settings_file_text(const Settings& s);

}  // namespace tamsu::core::settings
