/*
 * Holds two skill documents as compiled-in text and returns views of them: one tells the Factory
 * agent how to edit an agent draft, the other how to write the skills such a draft refers to. The
 * texts depend on each other, because both describe the skills/<skill-name>/SKILL.md layout and
 * the references in agent.json, so a change to that layout has to be made in both.
 */
#include "tamsu/desktop/chat/agent_builder/builder_skills.hpp"

namespace tamsu::desktop::chat::agent_builder {

namespace {

// The frontmatter's opening dashes follow the raw string's parenthesis directly, because a line
// break there would become the first character of the document. Everything up to the closing
// delimiter is literal, including quotes, backslashes and backticks, so notes for maintainers
// cannot go inside: the agent would read them as instructions. The JSON sample shows null for
// provider and model to agree with the rule above it that an unconfigured route stays null.
constexpr std::string_view kAgentCreator = R"SKILL(---
name: agent-creator
description: Create and refine a Tamsu agent draft as real workspace files.
---

# Agent creator

Use this skill whenever the user asks to create or change the agent in this workspace.

The draft is defined by these files:

- `agent.json`: structured metadata, model route, access policy, tools, and skill references.
- `SYSTEM_PROMPT.md`: the exact system prompt for the candidate agent.
- `skills/<skill-name>/SKILL.md`: one complete skill package for every skill referenced by `agent.json`.

## Required workflow

1. Read the existing draft files before proposing a change.
2. Ask a concise follow-up only when a missing choice materially changes the result.
3. Use `write` or `edit` to make the requested change. A prose proposal is not a completed change.
4. Keep names, descriptions, prompts, and file contents in English.
5. Keep the tool list minimal. Never add shell, network, outreach, scheduling, or session-reading tools unless the product explicitly supports and the user explicitly requests them.
6. After editing, summarize the files changed and ask the user to run the draft test before publishing.

The file tools and private workspace of this Factory conversation are only for editing the draft; they are not the candidate agent's runtime limits. Configure the candidate from the user's request and the capabilities Factory shows. Thus, a request for current web research calls for `web_search` and `web_fetch` when those tools are available.

Preserve the configured model route already present in `agent.json`. Do not replace it with a model from an example or guess another model ID. If no route is configured, leave the provider and model as `null` so Tamsu can use the active authenticated route.

## `agent.json` shape

```json
{
  "name": "Agent name",
  "role": "Focused responsibility",
  "description": "One-sentence purpose",
  "sourceSummary": "What this agent is grounded in",
  "boundaries": [
    "A concrete limit"
  ],
  "model": {
    "provider": null,
    "model": null,
    "thinking": null
  },
  "access": "only-me",
  "tools": [],
  "plugins": [],
  "skills": [
    {
      "name": "skill-name",
      "description": "What the skill enables",
      "path": "skills/skill-name/SKILL.md"
    }
  ]
}
```

Do not invent a successful validation or runtime test. Tamsu performs those checks outside the conversation.
)SKILL";

// The indented-looking yaml block is a sample inside the document; only the first pair of dashed
// lines is this skill's own frontmatter. The name there follows the lowercase kebab-case rule that
// the text itself sets.
constexpr std::string_view kSkillCreator = R"SKILL(---
name: skill-creator
description: Design and maintain focused Tamsu skills with complete SKILL.md instructions.
---

# Skill creator

Create a skill only when reusable procedural guidance is necessary for the candidate agent.

Each skill lives at `skills/<skill-name>/SKILL.md` and must contain valid YAML frontmatter:

```yaml
---
name: skill-name
description: A precise description of when this skill should be used.
---
```

Follow the frontmatter with clear operational instructions. Keep a skill narrow, remove duplicated general advice, and state required inputs, workflow, constraints, validation, and expected outputs. Use lowercase kebab-case names. The directory name, frontmatter name, and `agent.json` reference must agree.

Before finishing, reread every changed skill and verify that it contains no secrets, private paths, unexplained placeholders, or permissions broader than the agent needs.
)SKILL";

}  // namespace

// The view points at a string literal, so it stays valid for the whole run and callers need not
// copy it.
std::string_view agent_creator_skill_text() { return kAgentCreator; }
std::string_view skill_creator_skill_text() { return kSkillCreator; }

}  // namespace tamsu::desktop::chat::agent_builder
