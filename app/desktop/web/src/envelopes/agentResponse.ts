// Agent answers ("tamsu-cloud-agent-response:"): the body of a chat message
// that answers a request, with the run's execution record.
import { AGENT_RESPONSE_PREFIX, decodeEnvelope, encodeEnvelope, isObj, str, trimmed, type Obj } from "./codec";
import { readMessageAction, type MessageAction } from "./records";

export type DeliveryState = "processing" | "failed" | "complete" | "cancelled";
const DELIVERY = new Set(["processing", "failed", "complete", "cancelled"]);

export interface ExecutionTool {
  id: string;
  name: string;
  status: string;
  arguments: unknown;
  liveOutput: string | null;
  isError: boolean;
}

export interface Execution {
  phase: string;
  summary: string;
  steps: unknown[];
  tools: ExecutionTool[];
  startedAtMs: number | null;
  updatedAtMs: number | null;
  completed: boolean;
}

export interface AgentResponse {
  kind: "agent-response";
  requestId: string;
  text: string;
  messageAction?: MessageAction;
  deliveryState?: DeliveryState;
  execution?: Execution;
  backgroundSessions?: Obj[];
  executionClaimId?: string;
}

function readExecution(value: unknown): Execution | undefined {
  if (!isObj(value)) return undefined;
  const tools = Array.isArray(value.tools)
    ? value.tools.filter(isObj).map((t) => ({
        id: str(t.id) ?? "",
        name: str(t.name) ?? "",
        status: str(t.status) ?? "",
        arguments: t.arguments ?? null,
        liveOutput: str(t.liveOutput),
        isError: t.isError === true,
      }))
    : [];
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);
  return {
    phase: str(value.phase) ?? "",
    summary: str(value.summary) ?? "",
    steps: Array.isArray(value.steps) ? value.steps : [],
    tools,
    startedAtMs: num(value.startedAtMs),
    updatedAtMs: num(value.updatedAtMs),
    completed: value.completed === true,
  };
}

export function decodeAgentResponse(text: unknown): AgentResponse | null {
  const v = decodeEnvelope(AGENT_RESPONSE_PREFIX, text);
  if (v?.kind !== "agent-response") return null;
  const requestId = trimmed(v.requestId);
  if (!requestId || typeof v.text !== "string") return null;
  const out: AgentResponse = { kind: "agent-response", requestId, text: v.text };
  const action = readMessageAction(v.messageAction);
  if (action) out.messageAction = action;
  if (typeof v.deliveryState === "string" && DELIVERY.has(v.deliveryState))
    out.deliveryState = v.deliveryState as DeliveryState;
  const execution = readExecution(v.execution);
  if (execution) out.execution = execution;
  if (Array.isArray(v.backgroundSessions)) out.backgroundSessions = v.backgroundSessions.filter(isObj).slice(0, 4);
  const claim = trimmed(v.executionClaimId);
  if (claim) out.executionClaimId = claim;
  return out;
}

export function encodeAgentResponse(response: Omit<AgentResponse, "kind">): string {
  const out: Obj = { kind: "agent-response", requestId: response.requestId, text: response.text };
  if (response.messageAction) out.messageAction = response.messageAction;
  if (response.deliveryState) out.deliveryState = response.deliveryState;
  if (response.execution) out.execution = response.execution;
  if (response.backgroundSessions) out.backgroundSessions = response.backgroundSessions.slice(0, 4);
  if (response.executionClaimId) out.executionClaimId = response.executionClaimId;
  return encodeEnvelope(AGENT_RESPONSE_PREFIX, out);
}
