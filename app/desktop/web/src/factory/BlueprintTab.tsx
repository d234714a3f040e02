// The Blueprint tab of an agent build: its name, avatar, prompt, model, skills, tools and access, the changes
// against the saved agent, and the editors for each.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { AvatarPicker, type AvatarChoice } from "./AvatarPicker";
import { ModelRoutingPopover } from "./ModelRoutingPopover";
import type { ChatModelOption } from "../models/modelChoice";
import { changesHeading, type DraftChange } from "./changes";
import { ACCESS_CHOICES, type DraftStatus } from "./buildWorkspace";
import type { FactoryDraft } from "./targets";
import { useEscapeLayer } from "../shared/escape";

function EditorDialog({
  title,
  heading,
  text,
  field,
  value,
  maxLength,
  placeholder,
  closeLabel,
  onKeep,
  onClose,
  multiline,
}: {
  title: string;
  heading: string;
  text: string;
  field: string;
  value: string;
  maxLength?: number;
  placeholder?: string;
  closeLabel: string;
  multiline?: boolean;
  onKeep(value: string): void;
  onClose(): void;
}) {
  const [draft, setDraft] = useState(value);
  return (
    <div role="dialog" aria-modal="true" aria-label={title} className="tamsu-settings-confirm">
      <h3>{heading}</h3>
      <p className="tamsu-note">{text}</p>
      <label>
        {field}
        {multiline ? (
          <textarea value={draft} rows={10} onChange={(e) => setDraft(e.target.value)} />
        ) : (
          <input
            required
            value={draft}
            maxLength={maxLength}
            placeholder={placeholder}
            onChange={(e) => setDraft(e.target.value)}
          />
        )}
      </label>
      <button type="button" aria-label={closeLabel} onClick={onClose}>
        ×
      </button>
      <button type="button" onClick={() => onKeep(draft)}>
        Keep in draft
      </button>
    </div>
  );
}

// The access row's menu: both choices, moved through with the arrow keys.
export function AccessMenu({
  value,
  onChoose,
}: {
  value: FactoryDraft["access"];
  onChoose?(value: FactoryDraft["access"]): void;
}) {
  const [open, setOpen] = useState(false);
  const items = useRef<Array<HTMLButtonElement | null>>([]);
  const button = useRef<HTMLButtonElement>(null);
  const current = ACCESS_CHOICES.find((c) => c.value === value) ?? ACCESS_CHOICES[0];
  useEffect(() => {
    if (open) items.current[Math.max(0, ACCESS_CHOICES.indexOf(current))]?.focus();
  }, [open, current]);
  const close = () => {
    setOpen(false);
    button.current?.focus();
  };
  useEscapeLayer(close, open);
  const onKey = (event: KeyboardEvent) => {
    const at = items.current.indexOf(document.activeElement as HTMLButtonElement | null);
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const step = event.key === "ArrowDown" ? 1 : ACCESS_CHOICES.length - 1;
      items.current[(Math.max(0, at) + step) % ACCESS_CHOICES.length]?.focus();
    }
  };
  return (
    <>
      {current.label} <span className="tamsu-note">{current.text}</span>
      {onChoose && (
        <button
          ref={button}
          type="button"
          aria-haspopup="menu"
          aria-expanded={open}
          aria-label="Edit access"
          onClick={() => setOpen((o) => !o)}
        >
          Edit
        </button>
      )}
      {open && onChoose && (
        <div role="menu" aria-label="Access" onKeyDown={onKey}>
          {ACCESS_CHOICES.map((choice, i) => (
            <button
              key={choice.value}
              ref={(el) => void (items.current[i] = el)}
              type="button"
              role="menuitemradio"
              aria-checked={choice.value === value}
              onClick={() => {
                close();
                if (choice.value !== value) onChoose(choice.value);
              }}
            >
              {choice.label} <span className="tamsu-note">{choice.text}</span>
            </button>
          ))}
        </div>
      )}
    </>
  );
}

export interface AvatarRow {
  choice: AvatarChoice | null;
  seed: string;
  imageUrl?: string | null;
  cloudOrigin: string;
  onChange(choice: AvatarChoice): void;
}

export function BlueprintTab({
  status,
  onUpdate,
  avatar,
  changes,
  modelOptions,
  accessEditable = true,
  fallback,
}: {
  accessEditable?: boolean;
  // The agent's fallback model where it keeps one, and its change.
  fallback?: { model: string | null; onChange(model: string | null): void };
  status: DraftStatus;
  onUpdate?(change: (draft: FactoryDraft) => FactoryDraft, notice?: string): void;
  avatar?: AvatarRow;
  // An existing agent's changes; none for a new build.
  changes?: DraftChange[];
  modelOptions?: readonly ChatModelOption[];
}) {
  const draft = status.draft;
  const prompt = draft.systemPrompt.replace(/\s+/g, " ").trim();
  const [editing, setEditing] = useState<"prompt" | "name" | "route" | null>(null);
  return (
    <>
      <dl className="tamsu-blueprint">
        <dt>Name</dt>
        <dd>
          {draft.name || "Unnamed agent"} <span className="tamsu-note">Shown in chats, mentions, and replies.</span>
          {onUpdate && (
            <button type="button" aria-label="Edit agent name" onClick={() => setEditing("name")}>
              Edit
            </button>
          )}
        </dd>
        {avatar && (
          <>
            <dt>Avatar</dt>
            <dd>
              <AvatarPicker
                choice={avatar.choice}
                seed={avatar.seed}
                imageUrl={avatar.imageUrl}
                name={draft.name}
                cloudOrigin={avatar.cloudOrigin}
                uploadLabel="Upload agent avatar"
                randomLabel="Generate random agent avatar"
                disabled={!onUpdate}
                onChange={avatar.onChange}
              />
            </dd>
          </>
        )}
        <dt>Prompt</dt>
        <dd>
          {prompt ? "Configured" : "Not configured"}{" "}
          <span className="tamsu-note">
            {prompt ? (prompt.length > 92 ? `${prompt.slice(0, 92)}…` : prompt) : "No prompt configured."}
          </span>
          {onUpdate && (
            <button type="button" aria-label="Edit system prompt" onClick={() => setEditing("prompt")}>
              Edit
            </button>
          )}
        </dd>
        <dt>Model</dt>
        <dd>
          {changes ? (
            // An existing agent's route; a new build's falls back to the signed-in route.
            <>
              {draft.model || "No default model"}{" "}
              <span className="tamsu-note">
                {[draft.provider, fallback?.model ? `fallback ${fallback.model}` : null].filter(Boolean).join(" · ") ||
                  "Runtime default"}
              </span>
            </>
          ) : (
            <>
              {draft.model || "Uses authenticated runtime default"}{" "}
              <span className="tamsu-note">
                {draft.provider || "Tamsu Factory uses your active authenticated route"}
              </span>
            </>
          )}
          {onUpdate && modelOptions && modelOptions.length > 0 && (
            <button type="button" aria-label="Edit model routing" onClick={() => setEditing("route")}>
              Edit
            </button>
          )}
        </dd>
        <dt>Skills</dt>
        <dd>
          {draft.skills.length} loaded{" "}
          <span className="tamsu-note">
            {draft.skills.length ? draft.skills.map((s) => s.name).join(", ") : "No skills selected"}
          </span>
        </dd>
        <dt>Tools</dt>
        <dd>
          {draft.tools.length} selected{" "}
          <span className="tamsu-note">{draft.tools.length ? draft.tools.join(", ") : "No tools selected"}</span>
        </dd>
        <dt>Access</dt>
        <dd>
          <AccessMenu
            value={draft.access}
            onChoose={
              onUpdate && accessEditable
                ? (access) => {
                    onUpdate((d) => ({ ...d, access }), "Access change added to the reviewable draft.");
                  }
                : undefined
            }
          />
        </dd>
      </dl>
      <p>
        <strong>{changes ? changesHeading(changes.length) : "Build ready to review"}</strong>{" "}
        <span className="tamsu-note">
          {status.validation.valid
            ? "Validation passed. Nothing is live until you publish."
            : (status.validation.errors?.[0] ?? "Nothing is live until you publish.")}
        </span>
      </p>
      {changes && changes.length > 0 && (
        <ul className="tamsu-change-list" aria-label="Draft changes">
          {changes.map((change) => (
            <li key={change.label}>
              {change.label}
              {change.detail && <span className="tamsu-note"> {change.detail}</span>}
            </li>
          ))}
        </ul>
      )}
      {editing === "prompt" && onUpdate && (
        <EditorDialog
          title="Edit system prompt"
          heading="System prompt"
          text="Changes stay in the draft until you publish them."
          field="Instructions"
          value={draft.systemPrompt}
          multiline
          closeLabel="Close system prompt editor"
          onClose={() => setEditing(null)}
          onKeep={(value) => {
            onUpdate((d) => ({ ...d, systemPrompt: value }));
            setEditing(null);
          }}
        />
      )}
      {editing === "route" && onUpdate && modelOptions && (
        <ModelRoutingPopover
          options={modelOptions}
          model={draft.model}
          thinking={draft.thinking}
          fallbackModel={fallback ? fallback.model : undefined}
          onClose={() => setEditing(null)}
          onSave={({ fallbackModel, fallbackProvider: _fallbackProvider, ...route }) => {
            if (fallback && fallbackModel !== undefined) fallback.onChange(fallbackModel);
            onUpdate((d) => ({ ...d, ...route }), "Model routing change added to the reviewable draft.");
          }}
        />
      )}
      {editing === "name" && onUpdate && (
        <EditorDialog
          title="Edit agent name"
          heading="Agent name"
          text="This is the name people see in chats, mentions, and replies."
          field="Name"
          value={draft.name}
          maxLength={120}
          placeholder="Tamsu"
          closeLabel="Close agent name editor"
          onClose={() => setEditing(null)}
          onKeep={(value) => {
            if (value.trim()) onUpdate((d) => ({ ...d, name: value.trim() }));
            setEditing(null);
          }}
        />
      )}
    </>
  );
}
