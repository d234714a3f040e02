// One canonical message as the transcript reads it: content, role, naming, finished and failed states, its turn.
import { visibleText } from "../shared/visibleText";
import { asObject, num, text, type CanonicalIdentity, type CanonicalMessage, type JsonObject } from "./canonical";
import { isPlaceholderReplyText, splitStopNotice } from "./turns";
import type { MentionRecord, PlanCard, RowAttachment, RowRole, ToolEntry, TurnView } from "./types";
import {
  cloudFallbackText,
  isNoProviderText,
  isPlaceholderTitle,
  normalisedRequestText,
  normalisedText,
} from "./wording";

/** What a cloud envelope in a message text holds, as the envelope codec reads it. */
export interface DecodedEnvelope {
  readable: boolean;
  text?: string;
  fields?: JsonObject;
  synchronizationOnly?: boolean;
  control?: boolean;
}

export interface ReadOptions {
  decodeEnvelope?: (text: string) => DecodedEnvelope | null;
}

export const UNFINISHED_STATUSES = new Set(["draft", "sending", "queued", "processing"]);

export interface Read {
  message: CanonicalMessage;
  content: JsonObject;
  text: string;
  unreadable: boolean;
  synchronizationOnly: boolean;
  control: boolean;
  // Filled on first use; a Read lives as long as its message object.
  norm?: string;
  normRequest?: string;
  noProvider?: boolean;
  hidden?: boolean;
  role?: RowRole;
  roleEpoch?: number;
  echoKey?: string;
  copyKey?: string;
  copyKeyEpoch?: number;
}

export function normOf(read: Read): string {
  return (read.norm ??= normalisedText(read.text));
}

export function normRequestOf(read: Read): string {
  return (read.normRequest ??= normalisedRequestText(read.text));
}

export function noProviderOf(read: Read): boolean {
  return (read.noProvider ??= isNoProviderText(read.text));
}

// Same for every window: a memo of each message record, which is never changed.
export const readCache = new WeakMap<CanonicalMessage, Read>();

export function readMessage(message: CanonicalMessage, options: ReadOptions): Read {
  const known = readCache.get(message);
  if (known) return known;
  let content = asObject(message.content);
  let body = message.contentText ?? "";
  let unreadable = false;
  let synchronizationOnly = content.synchronizationOnly === true;
  let control = false;
  if (content.schemaVersion !== 1 && options.decodeEnvelope && body) {
    const envelope = options.decodeEnvelope(body);
    if (envelope) {
      if (!envelope.readable) unreadable = true;
      else {
        content = { ...content, ...(envelope.fields ?? {}) };
        if (typeof envelope.text === "string") body = envelope.text;
        synchronizationOnly =
          synchronizationOnly || Boolean(envelope.synchronizationOnly) || content.synchronizationOnly === true;
        control = Boolean(envelope.control);
      }
    }
  }
  const read = {
    message,
    content,
    text: unreadable ? "Unable to display this message." : body,
    unreadable,
    synchronizationOnly,
    control,
  };
  readCache.set(message, read);
  return read;
}

export function isForkSnapshot(message: CanonicalMessage, content: JsonObject): boolean {
  return message.sourceTransport === "canonical-fork-snapshot" || content.isForkSnapshot === true;
}

export function isAgentModelChange(read: Read): boolean {
  return read.message.messageKind === "agent-model-change" || read.content.kind === "agent-model-change";
}

/** Messages that never become rows and never count. */
export function isHiddenKind(read: Read): boolean {
  return (read.hidden ??= computeHiddenKind(read));
}

function computeHiddenKind(read: Read): boolean {
  const { message, content } = read;
  if (
    message.messageKind === "status" &&
    content.kind === "session-title-update" &&
    isPlaceholderTitle(text(content.title))
  ) {
    return true;
  }
  if (
    message.sourceTransport === "cloud-group-title-update" &&
    content.kind === "group-title-update" &&
    content.scope === "group" &&
    content.synchronizationOnly === true &&
    (content.sourceControlKind === "group-invite" || content.sourceControlKind === "group-update")
  ) {
    return true;
  }
  // A queued message cancelled before it went out was never said.
  if (content.queuedMessage === true && message.status === "cancelled") return true;
  return read.synchronizationOnly || read.control || (isAgentModelChange(read) && content.synchronizationOnly === true);
}

export function isReadableMessage(read: Read): boolean {
  if (isForkSnapshot(read.message, read.content)) return false;
  if (read.message.status === "sending" || read.message.status === "processing") return false;
  return !isHiddenKind(read);
}

// ---------------------------------------------------------------------------------------------------------------
// Naming

export interface Names {
  // Changes whenever the identities, the viewer or the agent label change; roles cached on reads follow it.
  epoch: number;
  viewerId: string;
  viewerName: string;
  agentLabel: string;
  identities: Map<string, CanonicalIdentity>;
}

export const OWN_AGENT_PLACEHOLDERS = new Set(["", "tamsu", "my tamsu"]);

export function stripPossessive(name: string, owner: string): string {
  let result = name.trim();
  for (const prefix of [owner, "You", "Me"].filter(Boolean)) {
    const lead = `${prefix.toLowerCase()}'s `;
    if (result.toLowerCase().startsWith(lead)) result = result.slice(lead.length);
  }
  return result.replace(/^(?:my|your) /i, "");
}

export function isViewer(identityId: string | null | undefined, names: Names): boolean {
  return Boolean(identityId) && identityId === names.viewerId;
}

export function agentDisplayName(agent: CanonicalIdentity | undefined, names: Names): string {
  if (!agent) return names.agentLabel;
  const owner = agent.ownerIdentityId ? names.identities.get(agent.ownerIdentityId) : undefined;
  if (isViewer(agent.ownerIdentityId, names)) {
    return OWN_AGENT_PLACEHOLDERS.has(agent.displayName.trim().toLowerCase()) ? names.agentLabel : agent.displayName;
  }
  const ownerName = owner?.displayName ?? "";
  if (OWN_AGENT_PLACEHOLDERS.has(agent.displayName.trim().toLowerCase()))
    return ownerName ? `${ownerName}'s Tamsu` : "Tamsu";
  return visibleText(stripPossessive(agent.displayName, ownerName) || agent.displayName);
}

export function humanName(identityId: string, stored: string, names: Names): string {
  if (isViewer(identityId, names) || /^(?:you|me)$/i.test(stored.trim())) return "Me";
  return visibleText(stored || names.identities.get(identityId)?.displayName || "");
}

/** Letters and digits of an agent's name and its owner's, the handle a mention uses. */
export function agentMentionHandle(agentName: string, ownerName: string): string {
  const letters = (value: string) => value.normalize("NFKC").replace(/[^\p{L}\p{N}]/gu, "");
  return `${letters(agentName) || "Tamsu"}${letters(ownerName)}`.slice(0, 64);
}

// ---------------------------------------------------------------------------------------------------------------
// Content pieces

export function readTools(content: JsonObject): ToolEntry[] {
  const tools: ToolEntry[] = [];
  const raw = content.tools;
  if (!Array.isArray(raw)) return tools;
  for (let index = 0; index < raw.length; index += 1) {
    const tool = asObject(raw[index]);
    const name = text(tool.name);
    if (!name) continue;
    const args = tool.arguments;
    tools.push({
      id: text(tool.id) || `canonical-tool-${index}`,
      name,
      status: text(tool.status) || "done",
      arguments: typeof args === "string" ? args : args && typeof args === "object" ? JSON.stringify(args) : "",
      liveOutput: text(tool.liveOutput) || undefined,
      resultText: text(tool.resultText) || undefined,
      detail: text(tool.detail) || undefined,
      artifactPath: text(tool.artifactPath) || undefined,
      toolLayer: text(tool.toolLayer) || undefined,
      isError: tool.isError === true,
    });
  }
  return tools;
}

export const TARGET_KEYS = [
  "taskTarget",
  "task_target",
  "targetAudience",
  "target_audience",
  "targetGroup",
  "target_group",
  "targetUser",
  "target_user",
];

export function withTaskTarget(tools: ToolEntry[], target: string): ToolEntry[] {
  if (!target) return tools;
  return tools.map((tool) => {
    if (tool.name !== "task_operator" && tool.name !== "update_plan") return tool;
    let args: JsonObject;
    try {
      args = asObject(JSON.parse(tool.arguments || "{}"));
    } catch {
      return tool;
    }
    if (TARGET_KEYS.some((key) => key in args)) return tool;
    return { ...tool, arguments: JSON.stringify({ ...args, taskTarget: target }) };
  });
}

export function readAttachments(content: JsonObject): RowAttachment[] | undefined {
  if (!Array.isArray(content.attachments)) return undefined;
  const out: RowAttachment[] = [];
  for (const item of content.attachments) {
    const record = asObject(item);
    const name = visibleText(text(record.name));
    if (!name || (record.kind !== "image" && record.kind !== "file")) continue;
    const size = (value: unknown) => {
      const n = num(value);
      return n !== null && n >= 1 && n <= 100000 ? n : undefined;
    };
    out.push({
      kind: record.kind,
      subtype: record.subtype === "sticker" ? "sticker" : null,
      name,
      formatLabel: text(record.formatLabel) || undefined,
      previewUrl: text(record.previewUrl) || undefined,
      mimeType: text(record.mimeType) || undefined,
      localPath: text(record.localPath) || text(record.path) || undefined,
      sizeBytes: num(record.sizeBytes) ?? undefined,
      widthPixels: size(record.widthPixels),
      heightPixels: size(record.heightPixels),
      attachmentId: text(record.attachmentId) || undefined,
    });
  }
  return out.length ? out : undefined;
}

export function readMentions(content: JsonObject): MentionRecord[] | undefined {
  if (!Array.isArray(content.mentions)) return undefined;
  const out: MentionRecord[] = [];
  for (const item of content.mentions) {
    const record = asObject(item);
    const kind = record.kind === "agent" || record.kind === "all" ? record.kind : "person";
    const label = text(record.label);
    if (!label) continue;
    out.push({
      label,
      kind,
      identityId: text(record.identityId) || undefined,
      humanId: text(record.humanId) || undefined,
      start: num(record.start) ?? undefined,
      length: num(record.length) ?? undefined,
    });
  }
  return out.length ? out : undefined;
}

export function readPlanCard(content: JsonObject): PlanCard | undefined {
  const card = content.planCard;
  if (!card || typeof card !== "object" || Array.isArray(card) || !text(card.eventId)) return undefined;
  return card as unknown as PlanCard;
}

// ---------------------------------------------------------------------------------------------------------------
// Roles and turns

export function roleOf(read: Read, names: Names): RowRole {
  if (read.role !== undefined && read.roleEpoch === names.epoch) return read.role;
  read.role = computeRole(read, names);
  read.roleEpoch = names.epoch;
  return read.role;
}

const ROW_ROLES = new Set(["system", "user", "owned-agent", "external-agent", "person"]);

function computeRole(read: Read, names: Names): RowRole {
  if (isAgentModelChange(read)) return "system";
  const role = read.message.senderRole;
  const sender = names.identities.get(read.message.senderIdentityId);
  if (role === "external-agent" && sender && isViewer(sender.ownerIdentityId, names)) return "owned-agent";
  if (role === "person" && isViewer(read.message.senderIdentityId, names)) return "user";
  if (ROW_ROLES.has(role)) return role as RowRole;
  if (sender?.kind === "agent") return sender.source === "local" ? "owned-agent" : "external-agent";
  return isViewer(read.message.senderIdentityId, names) ? "user" : "person";
}

export function rawDelivery(content: JsonObject): string {
  return text(content.deliveryState);
}

export function deliveryWord(read: Read): string {
  const raw = rawDelivery(read.content);
  if (["processing", "handed_off_direct", "handed_off_mailbox"].includes(raw)) return "sent";
  if (raw === "processing_failed") return "failed";
  return raw || read.message.status;
}

export function isFinished(read: Read): boolean {
  const raw = rawDelivery(read.content);
  return !UNFINISHED_STATUSES.has(read.message.status) && raw !== "queued" && raw !== "processing";
}

export function buildTurn(read: Read, role: RowRole, replyTo: string | undefined, fallbackTarget = ""): TurnView {
  const { message, content } = read;
  const finished = isFinished(read);
  const raw = rawDelivery(content);
  const cancelled = message.status === "cancelled" || raw === "cancelled";
  const execution = content.execution;
  const queued =
    !finished &&
    (raw === "queued" ||
      message.status === "queued" ||
      (execution !== null &&
        typeof execution === "object" &&
        !Array.isArray(execution) &&
        execution.phase === "queued"));
  const failed =
    cancelled || message.status === "failed" || raw === "failed" || raw === "processing_failed" || noProviderOf(read);
  const answer = read.text;
  let status: string;
  let line: string;
  if (finished) {
    status = cancelled ? "cancelled" : failed ? "failed" : "complete";
  } else {
    const local = text(content.localExecutionStatus);
    const waiting = !answer || isPlaceholderReplyText(answer);
    status = local || (waiting ? (queued ? "queued" : "processing") : "") || (answer ? "writing" : "typing");
  }
  // Only a cancelled turn shows a stop notice in place of its answer.
  const stop = cancelled ? splitStopNotice(answer, text(content.error) || null, cancelled) : null;
  if (finished) {
    if (cancelled) {
      const by = text(content.cancelledByRole);
      line = by ? `Request canceled by ${by}.` : (stop!.notice ?? (answer || "Request canceled."));
    } else line = failed ? "Failed" : "Complete";
  } else {
    const local = text(content.localExecutionMessage);
    line = local || (status === "queued" ? "Queued…" : status === "processing" ? "" : answer ? "Replying…" : "Typing…");
  }
  let error: string | null = null;
  if (failed && !cancelled) {
    const bridged = (message.sourceTransport ?? "").startsWith("desktop-bridge");
    const base = text(content.error) || (isNoProviderText(answer) ? answer : "") || "Message failed";
    const viaCloud = (message.sourceTransport ?? "").startsWith("cloud-") || /cloud fallback/i.test(base);
    error = bridged ? "Message failed" : viaCloud ? cloudFallbackText(text(content.errorCode), base) : base;
  }
  let tools = role === "owned-agent" || role === "external-agent" ? readTools(content) : [];
  if (role === "external-agent" && !tools.some((tool) => tool.name === "task_operator" || tool.name === "update_plan"))
    tools = [];
  tools = withTaskTarget(tools, text(content.taskTarget) || fallbackTarget);
  const shownAnswer = finished ? (cancelled ? stop!.answer : answer) : isPlaceholderReplyText(answer) ? "" : answer;
  return {
    id: `canonical-turn:${message.id}`,
    sessionId: message.sessionId,
    prompt: "",
    status,
    message: line,
    assistantText: shownAnswer,
    thinkingText: role === "owned-agent" ? text(content.thinkingText) || text(content.thinking) : "",
    tools,
    startedAtMs: num(content.startedAtMs) ?? message.createdAtMs,
    completedAtMs: finished ? num(content.completedAtMs) : null,
    completed: finished,
    succeeded: finished && !failed && !tools.some((tool) => tool.isError),
    error,
    replyToMessageId: replyTo ?? null,
  };
}

export function replyTarget(read: Read): string | undefined {
  return (
    read.message.parentMessageId ||
    text(read.content.replyToMessageId) ||
    text(read.content.requestMessageId) ||
    undefined
  );
}

export function isAgentRead(read: Read, names: Names): boolean {
  const role = roleOf(read, names);
  return read.message.messageKind === "agent-turn" || role === "owned-agent" || role === "external-agent";
}

export function requestOf(read: Read): string {
  return text(read.content.requestMessageId) || text(read.content.requestId) || read.message.parentMessageId || "";
}
