#pragma once
// Record-level JSON of the session-side message kinds, shared by the message
// union (which writes and skips "role") and the standalone custom reader.

#include <nlohmann/json.hpp>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/types/session_messages.hpp"

namespace tamsu::core::types::detail {

// Members after the tag, in declaration order.
void write_members(json::Writer& w, const BashExecutionMessage& m);
void write_members(json::Writer& w, const CustomMessage& m);
void write_members(json::Writer& w, const BranchSummaryMessage& m);
void write_members(json::Writer& w, const CompactionSummaryMessage& m);

void add_members(nlohmann::json& t, const BashExecutionMessage& m);
void add_members(nlohmann::json& t, const CustomMessage& m);
void add_members(nlohmann::json& t, const BranchSummaryMessage& m);
void add_members(nlohmann::json& t, const CompactionSummaryMessage& m);

BashExecutionMessage read_bash_execution(const json::Value& v, const json::StructOptions& o);
CustomMessage read_custom(const json::Value& v, const json::StructOptions& o);
BranchSummaryMessage read_branch_summary(const json::Value& v, const json::StructOptions& o);
CompactionSummaryMessage read_compaction_summary(const json::Value& v, const json::StructOptions& o);

// Shared field forms.
std::vector<ContentBlock> read_blocks(const json::Value& v);
void write_blocks(json::Writer& w, const std::vector<ContentBlock>& blocks);
nlohmann::json blocks_value(const std::vector<ContentBlock>& blocks);

}  // namespace tamsu::core::types::detail
