// The Factory destination: the rail (new builds, sections and their lists),
// the Build section (one open build with its builder conversation,
// workspace and publishing), the Agent section and the Lib section
// (installed skills with the community browser, published tools and plugins).
// Its data and actions are in useFactory; the sections' views beside it.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import type { WorkspacePageProps } from "../window/workspacePages";
import { AgentInspection } from "./AgentInspection";
import { capabilityCount } from "./agentViews";
import { FactoryConversation } from "./FactoryConversation";
import { LibSection } from "./FactoryLibrary";
import { FactoryWorkspace } from "./FactoryWorkspace";
import { capital } from "./publishing";
import type { ArtifactKind } from "./targets";
import { useFactory } from "./useFactory";
import { useEscapeLayer } from "../shared/escape";

function CreateMenu({ onStart, canCreateAgents }: { onStart(kind: ArtifactKind): void; canCreateAgents: boolean }) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (!menu.current?.contains(e.target as Node) && !button.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);
  useEscapeLayer(() => {
    setOpen(false);
    button.current?.focus();
  }, open);
  // The menu floats over the page under its button, whole: the rail it opens from is narrower than its items and
  // scrolls, so a menu laid out inside it was cut and gave the rail a scroll bar.
  useLayoutEffect(() => {
    if (!open) return;
    const place = () => {
      const anchor = button.current?.getBoundingClientRect();
      const floating = menu.current;
      if (!anchor || !floating) return;
      floating.style.top = `${anchor.bottom + 4}px`;
      floating.style.left = `${Math.max(8, Math.min(anchor.left, window.innerWidth - floating.offsetWidth - 8))}px`;
    };
    place();
    window.addEventListener("resize", place);
    return () => window.removeEventListener("resize", place);
  }, [open]);
  const items: Array<[ArtifactKind, string, string, boolean]> = [
    ["agent", "New agent", "Shape a private agent draft", canCreateAgents],
    ["skill", "New skill", "Add reusable guidance", true],
    ["tool", "New tool", "Define a focused capability", true],
    ["plugin", "New plugin", "Package an integration", true],
  ];
  return (
    <div className="tamsu-factory-create">
      <button
        ref={button}
        type="button"
        aria-label="Start a new Factory build"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        +
      </button>
      {open && (
        <div ref={menu} role="menu" aria-label="New Factory build">
          {items.map(([kind, label, hint, enabled]) => (
            <button
              key={kind}
              type="button"
              role="menuitem"
              disabled={!enabled}
              onClick={() => {
                setOpen(false);
                onStart(kind);
              }}
            >
              <strong>{label}</strong> <span className="tamsu-note">{hint}</span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

export function FactoryPage(props: WorkspacePageProps) {
  const f = useFactory(props);
  const { section, route, state, session, library, artifacts, libKind } = f;
  return (
    <div className="tamsu-factory">
      <aside className="tamsu-factory-rail" aria-label="Factory">
        <header>
          <h1>Factory</h1>
          <CreateMenu onStart={f.start} canCreateAgents={f.agents !== null} />
        </header>
        <nav role="tablist" aria-label="Factory sections">
          <button type="button" role="tab" aria-selected={section === "build"} onClick={() => f.showSection("build")}>
            Build
          </button>
          <button type="button" role="tab" aria-selected={section === "agent"} onClick={() => f.showSection("agent")}>
            Agent {f.agentViews.length}
          </button>
          <button
            type="button"
            role="tab"
            aria-selected={section === "library"}
            onClick={() => f.showSection("library")}
          >
            Lib {f.libCount}
          </button>
        </nav>
        {section === "build" && (
          <>
            <input
              type="search"
              aria-label="Search builds"
              placeholder="Search builds"
              value={f.buildSearch}
              onChange={(e) => f.setBuildSearch(e.target.value)}
            />
            {f.shownBuilds.length === 0 ? (
              <p className="tamsu-note">Start a build with the + button.</p>
            ) : (
              <ul className="tamsu-build-list" {...f.listScroll("build")}>
                {f.shownBuilds.map((b) => (
                  <li key={b.draftId}>
                    <button
                      type="button"
                      aria-current={route?.targetKey === b.targetKey ? "true" : undefined}
                      onClick={() => f.openBuild(b)}
                    >
                      {b.name}{" "}
                      <span className="tamsu-note">{b.available ? capital(b.artifactKind ?? "agent") : "Recover"}</span>
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </>
        )}
        {section === "agent" && (
          <>
            <input
              type="search"
              aria-label="Search agents"
              placeholder="Search agents"
              value={f.agentSearch}
              onChange={(e) => f.setAgentSearch(e.target.value)}
            />
            {f.shownAgents.length === 0 ? (
              <p className="tamsu-note">No agents match this search.</p>
            ) : (
              <ul className="tamsu-agent-list" {...f.listScroll("agent")}>
                {f.shownAgents.map((a) => (
                  <li key={a.id}>
                    <button
                      type="button"
                      aria-pressed={a.id === f.agentSelected}
                      onClick={() => f.setAgentSelected(a.id)}
                    >
                      {a.name}{" "}
                      <span className="tamsu-note">
                        {a.role || "Tamsu agent"} · {capabilityCount(a)} capabilities
                      </span>{" "}
                      <span className="tamsu-note">{a.status}</span>
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </>
        )}
      </aside>
      <main className="tamsu-factory-main">
        {f.routing > 0 && (
          <p role="status" className="tamsu-note">
            Opening the exact Factory build conversation…
          </p>
        )}
        {section === "library" ? (
          <LibSection
            library={library}
            artifacts={artifacts}
            kind={libKind}
            onKind={f.chooseLibKind}
            selected={f.libSelected}
            onSelect={f.setLibSelected}
            onEdit={f.editLibraryItem}
            agents={f.agentViews}
            search={f.libSearch}
            onSearch={f.searchLib}
            scroll={f.listScroll(`library:${libKind}`)}
          />
        ) : section === "agent" ? (
          <AgentInspection
            agent={f.inspected}
            onFileSaved={f.identityFileSaved}
            onDelete={f.deleteAgent}
            onEdit={f.editInspected}
          />
        ) : !route ? (
          <div>
            {f.builds === null ? (
              <p>Loading builds…</p>
            ) : (
              <>
                <h3>No build selected</h3>
                <p>Choose a recent conversation or use + to start one.</p>
              </>
            )}
          </div>
        ) : (
          <article className="tamsu-build-open">
            <header>
              <button type="button" aria-label="Return to inspection" onClick={() => f.showSection(route.returnTo)}>
                ←
              </button>
              <h2>{f.name}</h2>
              <p className="tamsu-build-status" data-status={f.label}>
                {capital(route.kind)} · {f.label}
              </p>
            </header>
            {state.sessionUnavailable ? (
              <div>
                <h3>Build session unavailable</h3>
                <p>
                  {state.error || "The saved conversation cannot be opened."} The published {route.kind} remains
                  unchanged.
                </p>
                <button type="button" onClick={() => f.showSection(route.returnTo)}>
                  Cancel
                </button>
                <button type="button" onClick={() => void session.recover(route.targetKey, route.seed)}>
                  Recover from published {route.kind}
                </button>
              </div>
            ) : (
              <div className="tamsu-build-body">
                <FactoryConversation
                  session={session}
                  state={state}
                  kind={route.kind}
                  creating={f.creating}
                  name={f.name}
                  modelOptions={f.modelOptions}
                />
                <FactoryWorkspace
                  kind={route.kind}
                  creating={f.creating}
                  state={state}
                  publishing={f.publishing}
                  onTest={() => void session.testDraft()}
                  onPublish={() => void f.publish()}
                  onDiscard={() => void f.discard()}
                  readFile={f.readFile}
                  updateDraft={f.updateDraft}
                  writeFile={(path, content) => session.writeFile(path, content)}
                  {...f.workspaceExtras()}
                  onIdentityFileSaved={f.identityFileSaved}
                />
              </div>
            )}
          </article>
        )}
        {f.message && (
          <p
            role={f.message.tone === "error" ? "alert" : "status"}
            className={`tamsu-toast tamsu-toast-${f.message.tone}`}
          >
            {f.message.text}
          </p>
        )}
      </main>
    </div>
  );
}
