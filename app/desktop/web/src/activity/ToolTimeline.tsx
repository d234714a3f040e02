// The tool timeline of an agent turn: a summary button opening thinking, layer groups and tool rows.
import { useEffect, useMemo, useRef, useState } from "react";
import { DiffView } from "../text/DiffView";
import { looksLikeDiff } from "../text/diff";
import { MessageText } from "../text/MessageText";
import type { ToolEntry, TurnView } from "../transcript/types";
import { isToolRunning, RunningToolClock } from "./toolLabels";
import { layerGroups, thinkingLine, timelineSummary, toolRowView } from "./timeline";

function useRunningTime(turn: TurnView): { toolId: string | null; elapsed: number | null } {
  const clock = useRef(new RunningToolClock());
  const running = turn.completed ? null : (turn.tools.find(isToolRunning)?.id ?? null);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!running) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [running]);
  return { toolId: running, elapsed: clock.current.elapsed(running, now) };
}

function Block({
  title,
  text,
  wrapped: initial,
  columns,
}: {
  title: string;
  text: string;
  wrapped: boolean;
  columns: boolean;
}) {
  const [wrapped, setWrapped] = useState(initial);
  return (
    <div className="tamsu-tool-block">
      <div className="tamsu-tool-block-head">
        <span>{title}</span>
        {columns && <span className="tamsu-chip">column layout</span>}
        <button type="button" onClick={() => setWrapped(!wrapped)}>
          {wrapped ? "Disable line wrapping" : "Wrap long lines"}
        </button>
      </div>
      {title !== "Arguments" && title !== "Request" && looksLikeDiff(text) ? (
        <DiffView text={text} />
      ) : (
        <pre style={{ whiteSpace: wrapped ? "pre-wrap" : "pre" }}>{text}</pre>
      )}
    </div>
  );
}

function ToolRow({ tool, elapsed }: { tool: ToolEntry; elapsed: number | null }) {
  const view = toolRowView(tool, elapsed);
  return (
    <li className={`tamsu-tool-row tamsu-tool-${view.stateWord}`} aria-label={view.ariaLabel}>
      <span className="tamsu-tool-title">{view.title}</span>
      <span className="tamsu-pill">{view.layer}</span>
      {view.runningTime && <span className="tamsu-tool-time">{view.runningTime}</span>}
      {view.failureDetail && <span className="tamsu-tool-detail">{view.failureDetail}</span>}
      {view.blocks.length > 0 && (
        <details>
          <summary>Details</summary>
          {view.blocks.map((block) => (
            <Block key={block.title} {...block} />
          ))}
        </details>
      )}
    </li>
  );
}

export interface ToolTimelineProps {
  turn: TurnView;
  stopControl?: React.ReactNode;
}

export function ToolTimeline({ turn, stopControl }: ToolTimelineProps) {
  const [open, setOpen] = useState(false);
  const [built, setBuilt] = useState(false);
  const { toolId, elapsed } = useRunningTime(turn);
  const summary = timelineSummary(turn, elapsed);
  const groups = useMemo(() => (built ? layerGroups(turn.tools) : []), [built, turn.tools]);
  if (!turn.thinkingText && turn.tools.length === 0) return null;
  const line = thinkingLine(turn.thinkingText);
  return (
    <div className="tamsu-tool-timeline">
      <div className="tamsu-tool-summary">
        <button
          type="button"
          aria-expanded={open}
          onClick={() => {
            setBuilt(true);
            setOpen(!open);
          }}
        >
          {summary}
        </button>
        {turn.pendingCollaborationAgentRequest && stopControl}
      </div>
      {built && (
        <ol hidden={!open} className="tamsu-tool-list">
          {turn.thinkingText && (
            <li className="tamsu-thinking-row">
              <span className="tamsu-tool-title">{line}</span>
              <span className="tamsu-pill">Thinking</span>
              {turn.thinkingText.trim() !== line && (
                <details>
                  <summary>Reasoning</summary>
                  <MessageText text={turn.thinkingText} tone="muted" />
                </details>
              )}
            </li>
          )}
          {groups.map((group) => (
            <li
              key={group.layer}
              className={`tamsu-tool-group${group.failed ? " tamsu-failed" : group.running ? " tamsu-running" : ""}`}
            >
              <details>
                <summary>
                  <span>{group.title}</span>
                  <span className="tamsu-tool-labels">{group.labels}</span>
                </summary>
                <ul>
                  {group.tools.map((tool) => (
                    <ToolRow key={tool.id} tool={tool} elapsed={tool.id === toolId ? elapsed : null} />
                  ))}
                </ul>
              </details>
            </li>
          ))}
          {turn.completed && (
            <li className="tamsu-tool-done">
              <span>Done</span>
              <span className="tamsu-pill">Complete</span>
            </li>
          )}
        </ol>
      )}
    </div>
  );
}
