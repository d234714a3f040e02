// The progress record published with a cloud agent's answer, and the turn view made from a received one.
import { isPlaceholderReplyText } from "../transcript/turns";
import type { ToolEntry, TurnView } from "../transcript/types";
import { redactArguments, redactText } from "./redaction";
import { activeToolLabel, shortToolLabel } from "./toolLabels";
import { thinkingLine } from "./timeline";

export type ExecutionPhase =
  "preparing" | "analyzing" | "using-tool" | "writing" | "queued" | "complete" | "failed" | "cancelled";

export type StepState = "pending" | "running" | "complete" | "failed";

export interface ExecutionStep {
  id: string;
  label: string;
  state: StepState;
}

export interface ExecutionTool {
  id: string;
  name: string;
  status: string;
  arguments: string;
  liveOutput: string;
  resultText?: string;
  detail?: string;
  toolLayer?: string;
  isError: boolean;
}

export interface ExecutionSnapshot {
  phase: ExecutionPhase;
  summary: string;
  steps: ExecutionStep[];
  thinkingText?: string;
  tools: ExecutionTool[];
  startedAtMs?: number;
  updatedAtMs: number;
  completed: boolean;
}

const MAX_STEPS = 12;
const MAX_TOOLS = 10;

function cut(text: string, limit: number): string {
  return text.length > limit ? text.slice(0, limit) : text;
}

function redactTool(tool: ToolEntry): ExecutionTool {
  const out: ExecutionTool = {
    id: tool.id,
    name: tool.name,
    status: tool.status,
    arguments: redactArguments(tool.arguments),
    liveOutput: redactText(tool.liveOutput ?? ""),
    isError: Boolean(tool.isError),
  };
  if (tool.resultText) out.resultText = redactText(tool.resultText);
  if (tool.detail) out.detail = redactText(tool.detail);
  if (tool.toolLayer) out.toolLayer = tool.toolLayer;
  return out;
}

function toolStepState(tool: ToolEntry): StepState {
  const status = (tool.status || "").trim().toLowerCase();
  if (tool.isError || ["failed", "error", "cancelled", "canceled"].includes(status)) return "failed";
  if (["complete", "completed", "success", "succeeded", "done"].includes(status)) return "complete";
  if (["queued", "pending"].includes(status)) return "pending";
  return "running";
}

function titleFromName(name: string): string {
  const words = name
    .replace(/[_-]/g, " ")
    .split(/\s+/)
    .filter(Boolean)
    .map((word) => (word.length === 1 ? word.toUpperCase() : word[0].toUpperCase() + word.slice(1)));
  return cut(words.join(" "), 80);
}

function toolStep(tool: ToolEntry): ExecutionStep {
  const state = toolStepState(tool);
  const redacted: ToolEntry = { ...tool, arguments: redactArguments(tool.arguments) };
  let label = cut(state === "running" ? activeToolLabel(redacted) : shortToolLabel(redacted), 160);
  if (!label.trim()) label = titleFromName(tool.name) || "Tool execution";
  return { id: cut(`tool:${tool.id}`, 160), label, state };
}

const PHASE_SUMMARY: Record<Exclude<ExecutionPhase, "using-tool">, string> = {
  cancelled: "Execution canceled",
  failed: "Execution needs attention",
  complete: "Execution complete",
  queued: "Queued next",
  writing: "Writing the response",
  analyzing: "Analyzing the request",
  preparing: "Preparing the response",
};

function summaryFor(phase: ExecutionPhase, steps: ExecutionStep[]): string {
  if (phase === "using-tool") {
    const running = steps.filter((step) => step.state === "running" && step.id.startsWith("tool:"));
    return running[running.length - 1]?.label ?? "Using a tool";
  }
  return PHASE_SUMMARY[phase];
}

/** The snapshot of a turn as it stands now. */
export function buildExecutionSnapshot(turn: TurnView, nowMs: number): ExecutionSnapshot {
  const tools = turn.tools.slice(-MAX_TOOLS);
  const thinking = redactText(turn.thinkingText ?? "");
  const steps: ExecutionStep[] = [];
  if (turn.thinkingText) {
    steps.push({
      id: "analysis",
      label: cut(thinkingLine(thinking), 160),
      state: turn.tools.length > 0 || turn.assistantText ? "complete" : "running",
    });
  }
  for (const tool of tools) steps.push(toolStep(tool));
  if (turn.assistantText) {
    steps.push({ id: "response", label: "Writing the response", state: turn.completed ? "complete" : "running" });
  }
  const kept = steps.slice(-MAX_STEPS);
  let phase: ExecutionPhase;
  if (turn.status === "cancelled") phase = "cancelled";
  else if (turn.status === "failed" || turn.error) phase = "failed";
  else if (turn.completed) phase = "complete";
  else if (turn.status === "queued") phase = "queued";
  else if (kept.some((step) => step.state === "running" && step.id.startsWith("tool:"))) phase = "using-tool";
  else if (turn.assistantText) phase = "writing";
  else if (turn.thinkingText) phase = "analyzing";
  else phase = "preparing";
  const snapshot: ExecutionSnapshot = {
    phase,
    summary: summaryFor(phase, kept),
    steps: kept,
    tools: tools.map(redactTool),
    updatedAtMs: nowMs,
    completed: turn.completed,
  };
  if (thinking) snapshot.thinkingText = thinking;
  if (typeof turn.startedAtMs === "number" && Number.isFinite(turn.startedAtMs))
    snapshot.startedAtMs = turn.startedAtMs;
  return snapshot;
}

/** Closes a snapshot as complete, cancelled or (anything else) failed. */
export function finishExecutionSnapshot(
  snapshot: ExecutionSnapshot | null | undefined,
  state: string,
  nowMs: number,
): ExecutionSnapshot | null {
  if (!snapshot) return null;
  const phase: ExecutionPhase = state === "complete" ? "complete" : state === "cancelled" ? "cancelled" : "failed";
  const finalState: StepState = phase === "complete" ? "complete" : "failed";
  return {
    ...snapshot,
    phase,
    summary: PHASE_SUMMARY[phase as Exclude<ExecutionPhase, "using-tool">],
    steps: snapshot.steps.map((step) =>
      step.state === "running" || step.state === "pending" ? { ...step, state: finalState } : step,
    ),
    updatedAtMs: nowMs,
    completed: true,
  };
}

/** What a published answer carries of its finished turn. */
export function finalExecution(turn: TurnView, state: string, nowMs: number): ExecutionSnapshot {
  return finishExecutionSnapshot(buildExecutionSnapshot(turn, nowMs), state, nowMs)!;
}

/** Publishers send a new progress message only when this changes. */
export function executionSignature(snapshot: ExecutionSnapshot, extra = ""): string {
  const tools = snapshot.tools.map((tool) =>
    [
      tool.id,
      tool.name,
      tool.status,
      tool.arguments,
      tool.liveOutput,
      tool.resultText ?? "",
      tool.detail ?? "",
      tool.isError ? "1" : "0",
    ].join(":"),
  );
  const steps = snapshot.steps.map((step) => [step.id, step.label, step.state].join(":"));
  return [
    snapshot.phase,
    snapshot.summary,
    snapshot.completed ? "1" : "0",
    snapshot.thinkingText ?? "",
    ...tools,
    ...steps,
    extra,
  ].join("\0");
}

export interface ReceivedAgentAnswer {
  requestId: string;
  sessionId?: string | null;
  text: string;
  deliveryState?: string | null;
  execution: ExecutionSnapshot;
}

/** A received snapshot as a turn view, drawn by the same timeline. */
export function turnViewFromExecution(answer: ReceivedAgentAnswer): TurnView {
  const { execution } = answer;
  const processingPlaceholder = answer.deliveryState === "processing" && isPlaceholderReplyText(answer.text);
  return {
    id: `cloud-agent-execution:${answer.requestId}`,
    sessionId: answer.sessionId || `cloud-agent:${answer.requestId}`,
    prompt: "",
    status: execution.phase,
    message: execution.summary,
    assistantText: processingPlaceholder ? "" : answer.text,
    thinkingText: execution.thinkingText ?? "",
    tools: execution.tools.map((tool) => ({ ...tool })),
    completed: execution.completed,
    succeeded: answer.deliveryState === "complete",
    startedAtMs: execution.startedAtMs ?? null,
    completedAtMs: execution.completed ? execution.updatedAtMs : null,
    error: answer.deliveryState === "failed" ? answer.text : null,
    transcriptRefreshRequired: false,
  };
}
