// The Factory's Agent section: the inspection of one agent (its profile, instructions, model, capabilities and
// files), and deleting one of the account's private cloud agents.
import { useState } from "react";
import { AgentFiles } from "./AgentFiles";
import { accessText, type AgentView } from "./agentViews";

// Deleting one of the account's private cloud agents, asked once more before it goes.
function DeleteAgent({ agent, onDelete }: { agent: AgentView; onDelete(): Promise<void> }) {
  const [asking, setAsking] = useState(false);
  const [deleting, setDeleting] = useState(false);
  if (!asking) {
    return (
      <button type="button" onClick={() => setAsking(true)}>
        Delete agent
      </button>
    );
  }
  return (
    <div role="group" aria-label={`Delete ${agent.name}`}>
      <p>{`Delete ${agent.name}? It is removed from your Cloud account and your chats.`}</p>
      <button type="button" disabled={deleting} onClick={() => setAsking(false)}>
        Cancel
      </button>
      <button
        type="button"
        disabled={deleting}
        onClick={() => {
          setDeleting(true);
          void onDelete().finally(() => {
            setDeleting(false);
            setAsking(false);
          });
        }}
      >
        {deleting ? "Deleting…" : "Delete"}
      </button>
    </div>
  );
}

export function AgentInspection({
  agent,
  onEdit,
  onFileSaved,
  onDelete,
}: {
  agent: AgentView | null;
  onEdit(): void;
  onFileSaved?(path: string): Promise<string | null>;
  onDelete?(agent: AgentView): Promise<void>;
}) {
  if (!agent) {
    return (
      <div>
        <h3>No agent selected</h3>
        <p>Choose an agent to inspect.</p>
      </div>
    );
  }
  const capabilities = [
    ...agent.skills.map((s) => [s, "Skill"]),
    ...agent.tools.map((t) => [t, "Tool"]),
    ...agent.plugins.map((p) => [p, "Plugin"]),
  ];
  // Only the user's own agents open in Build.
  const edit = (label: string) =>
    agent.owned ? (
      <button type="button" onClick={onEdit}>
        {label}
      </button>
    ) : null;
  return (
    <article className="tamsu-agent-inspection">
      <h2>{agent.name}</h2>
      <p className="tamsu-note">{agent.role || "Tamsu agent"}</p>
      {edit("Edit in Build")}
      <h4>Profile</h4>
      <dl>
        <dt>Status</dt>
        <dd>{agent.status}</dd>
        <dt>Access</dt>
        <dd>{accessText(agent)}</dd>
        <dt>Runtime</dt>
        <dd>{agent.messaging}</dd>
        <dt>Tasks</dt>
        <dd>{agent.tasks}</dd>
      </dl>
      <h4>Instructions</h4>
      <p>{agent.systemPrompt || "No instructions."}</p>
      {edit("Change in Build")}
      <h4>Model and reasoning</h4>
      <dl>
        <dt>Model</dt>
        <dd>{agent.model || "Runtime default"}</dd>
        <dt>Provider</dt>
        <dd>{agent.provider || "Runtime default"}</dd>
        <dt>Reasoning</dt>
        <dd>{agent.thinking || "Model default"}</dd>
        <dt>Fallback</dt>
        <dd>{agent.fallbackModel || "None"}</dd>
      </dl>
      <h4>Capabilities</h4>
      {capabilities.length ? (
        <ul>
          {capabilities.map(([name, kind]) => (
            <li key={`${kind}:${name}`}>
              {name} <span className="tamsu-note">{kind}</span>
            </li>
          ))}
        </ul>
      ) : (
        <p>No capabilities.</p>
      )}
      {edit("Manage in Build")}
      <h4>Files</h4>
      <AgentFiles key={agent.id} files={agent.identityFiles} onSaved={agent.local ? onFileSaved : undefined} />
      {onDelete && agent.cloud && agent.owned && agent.accessScope === "private" ? (
        <DeleteAgent key={agent.id} agent={agent} onDelete={() => onDelete(agent)} />
      ) : null}
    </article>
  );
}
