#pragma once
// The builder's tests run on real files: a temporary storage root (the
// global settings folder, so `agent-drafts` lies inside it) and home folder,
// and small helpers that write drafts and workspaces.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tamsu/core/env.hpp"
#include "tamsu/desktop/chat/agent_builder/storage.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::chat::agent_builder::test {

namespace fs = std::filesystem;
using tamsu::testing::read_text;
using tamsu::testing::write_text;

template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<none>";
}

inline std::string skill_md(std::string_view slug, std::string_view description = "Use it when asked.") {
  return "---\nname: " + std::string(slug) + "\ndescription: " + std::string(description) + "\n---\n\n# " +
         std::string(slug) + "\n";
}

inline std::string agent_json(std::string_view skills_json = "[]", std::string_view tools_json = "[]") {
  return R"({"name": "Trip helper", "role": "Plans trips", "description": "Helps plan.", "access": "only-me", )"
         R"("tools": )" +
         std::string(tools_json) + R"(, "skills": )" + std::string(skills_json) + "}";
}

// A workspace that validates: agent.json naming one skill "notes".
inline void write_valid_workspace(const fs::path& ws) {
  write_text(ws / "agent.json",
             agent_json(R"([{"name": "notes", "description": "Keeps notes", "path": "skills/notes/SKILL.md"}])"));
  write_text(ws / "SYSTEM_PROMPT.md", "You plan trips.\n");
  write_text(ws / "skills/notes/SKILL.md", skill_md("notes"));
}

class BuilderTest : public ::testing::Test {
 protected:
  fs::path storage() const { return dir_.path() / "storage"; }
  fs::path root() const { return storage() / "agent-drafts"; }

  // A draft on disk: its folder, builder.json and (unless told not) its association.
  DesktopAgentBuilderMetadata make_draft(std::string_view key, std::string_view status = "draft",
                                         std::int64_t updated = 0, bool associate = true) {
    auto m = new_metadata(key, clock_);
    m.status = std::string(status);
    if (updated) m.updated_at_ms = updated;
    const fs::path ws = container_for_draft(m.draft_id) / "workspace";
    fs::create_directories(ws);
    write_metadata(ws, m);
    if (associate) associate_builder(m);
    return m;
  }
  fs::path workspace_of(const DesktopAgentBuilderMetadata& m) const { return root() / m.draft_id / "workspace"; }

  tamsu::testing::TempDir dir_{"builder"};
  core::env::ScopedOverride storage_{"TAMSU_STORAGE_ROOT", (dir_.path() / "storage").string()};
  core::env::ScopedOverride home_{"HOME", (dir_.path() / "home").string()};
  core::env::ScopedOverride app_data_{"APP_DATA_DIR", std::nullopt};
  tamsu::testing::FakeClock clock_;
};

}  // namespace tamsu::desktop::chat::agent_builder::test
