// The Capabilities tab of an agent build: the skills, tools and plugins it may load, searched and filtered, each
// switched on or off, added or renamed.
import { useState } from "react";
import { capabilityList, type CapabilityKind, type DraftStatus } from "./buildWorkspace";
import { capabilityNameOf, renamedCapability, withCapability } from "./publishing";
import { normalizedSkillName, type FactoryDraft } from "./targets";

const SOURCES = [
  { id: "catalog", label: "Catalog", field: "Capability name", placeholder: "navigate-knowledge" },
  { id: "local", label: "Local path", field: "Local path", placeholder: "./skills/review" },
  {
    id: "repository",
    label: "Repository",
    field: "Repository URL or package",
    placeholder: "github:team/review-skill",
  },
] as const;

// Adds a capability to the draft, or renames one (`editing`).
function CapabilityForm({
  editable,
  editing,
  onSave,
  onCancel,
}: {
  editable: CapabilityKind[];
  editing?: { kind: CapabilityKind; name: string };
  onSave(kind: CapabilityKind, name: string): void;
  onCancel(): void;
}) {
  const [source, setSource] = useState<(typeof SOURCES)[number]["id"]>("catalog");
  const [kind, setKind] = useState<CapabilityKind>(editing?.kind ?? editable[0] ?? "skill");
  const [text, setText] = useState(editing?.name ?? "");
  const shown = SOURCES.find((s) => s.id === source)!;
  const name = capabilityNameOf(text);
  return (
    <div
      role="dialog"
      aria-label={editing ? `Edit ${editing.name}` : "Add capability"}
      className="tamsu-settings-confirm"
    >
      {!editing && (
        <div role="radiogroup" aria-label="Source">
          {SOURCES.map((s) => (
            <label key={s.id}>
              <input type="radio" name="capability-source" checked={source === s.id} onChange={() => setSource(s.id)} />{" "}
              {s.label}
            </label>
          ))}
        </div>
      )}
      <label>
        Capability type
        <select value={kind} disabled={!!editing} onChange={(e) => setKind(e.target.value as CapabilityKind)}>
          {(["skill", "tool", "plugin"] as const).map((k) => (
            <option key={k} value={k} disabled={!editable.includes(k)}>
              {`${k[0].toUpperCase()}${k.slice(1)}`}
              {editable.includes(k) ? "" : " · read only"}
            </option>
          ))}
        </select>
      </label>
      <label>
        {editing ? "Capability name" : shown.field}
        <input
          value={text}
          placeholder={editing ? "navigate-knowledge" : shown.placeholder}
          onChange={(e) => setText(e.target.value)}
        />
      </label>
      <button type="button" onClick={onCancel}>
        Cancel
      </button>
      <button type="button" disabled={!name || !editable.includes(kind)} onClick={() => onSave(kind, name)}>
        {editing ? "Save to draft" : "Add to draft"}
      </button>
    </div>
  );
}

export function CapabilitiesTab({
  status,
  known,
  editable,
  canAdd,
  onUpdate,
}: {
  status: DraftStatus;
  known: Parameters<typeof capabilityList>[1];
  editable: CapabilityKind[];
  canAdd: boolean;
  onUpdate?(change: (draft: FactoryDraft) => FactoryDraft, notice?: string): void;
}) {
  const [search, setSearch] = useState("");
  const [filter, setFilter] = useState<"all" | CapabilityKind>("all");
  const [loadedOnly, setLoadedOnly] = useState(false);
  const [form, setForm] = useState<{ kind: CapabilityKind; name: string } | "add" | null>(null);
  const query = search.trim().toLowerCase();
  const list = capabilityList(status.draft, known).filter(
    (c) =>
      (filter === "all" || c.kind === filter) &&
      (!loadedOnly || c.loaded) &&
      (!query || c.name.toLowerCase().includes(query) || c.description.toLowerCase().includes(query)),
  );
  return (
    <section className="tamsu-capabilities" aria-label="Capabilities">
      <input
        type="search"
        aria-label="Search capabilities"
        placeholder="Search capabilities"
        value={search}
        onChange={(e) => setSearch(e.target.value)}
      />
      <div role="group" aria-label="Capability filter">
        {(["all", "skill", "tool", "plugin"] as const).map((f) => (
          <button key={f} type="button" aria-pressed={filter === f} onClick={() => setFilter(f)}>
            {f === "all" ? "All" : `${f[0].toUpperCase()}${f.slice(1)}s`}
          </button>
        ))}
        <label>
          <input type="checkbox" checked={loadedOnly} onChange={(e) => setLoadedOnly(e.target.checked)} /> Loaded only
        </label>
      </div>
      {onUpdate && canAdd && editable.length > 0 && (
        <button type="button" onClick={() => setForm("add")}>
          Add capability
        </button>
      )}
      {form && onUpdate && (
        <CapabilityForm
          editable={editable}
          editing={form === "add" ? undefined : form}
          onCancel={() => setForm(null)}
          onSave={(kind, name) => {
            const editing = form === "add" ? null : form;
            onUpdate((d) =>
              editing
                ? renamedCapability(d, kind, editing.name, name)
                : withCapability(d, kind, kind === "skill" ? normalizedSkillName(name) : name, true),
            );
            setForm(null);
          }}
        />
      )}
      {list.length === 0 ? (
        <div>
          <h3>No matching capabilities</h3>
          <p>Clear the filters or add a capability to the draft.</p>
        </div>
      ) : (
        <ul className="tamsu-capability-list">
          {list.map((c) => {
            const canEdit = editable.includes(c.kind) && Boolean(onUpdate);
            return (
              <li key={`${c.kind}:${c.name}`}>
                <strong>{c.name}</strong> <span className="tamsu-note">{c.description}</span>
                {c.loaded && canEdit && (
                  <button
                    type="button"
                    aria-label={`Edit ${c.name}`}
                    onClick={() => setForm({ kind: c.kind, name: c.name })}
                  >
                    Edit
                  </button>
                )}
                <input
                  type="checkbox"
                  role="switch"
                  checked={c.loaded}
                  disabled={!canEdit}
                  title={canEdit ? undefined : "This capability is read only"}
                  aria-label={`${c.loaded ? "Remove" : "Add"} ${c.name} ${c.loaded ? "from" : "to"} this agent`}
                  onChange={(e) => {
                    // Read now: the controlled box is set back before the queued update runs.
                    const on = e.target.checked;
                    onUpdate?.((d) => withCapability(d, c.kind, c.name, on, c.description));
                  }}
                />
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
