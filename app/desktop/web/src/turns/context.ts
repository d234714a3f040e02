// What a cloud request may carry into a local turn as context: never an
// item that claims a reserved id (the runtime identity, personas, mention
// permissions, agent definitions, requesters) or the system role.
export interface ContextMessage {
  id?: string;
  role?: string;
  authorKind?: string;
  contextRole?: string;
  [key: string]: unknown;
}

const RESERVED = [
  "runtime-identity:",
  "cloud-group-persona:",
  "cloud-group-mention-permissions:",
  "cloud-agent-definition:",
  "requester:",
];

export function cloudContextMessages(items: unknown): ContextMessage[] {
  if (!Array.isArray(items)) return [];
  return items.filter((item): item is ContextMessage => {
    if (!item || typeof item !== "object") return false;
    const m = item as ContextMessage;
    const id = typeof m.id === "string" ? m.id : "";
    if (RESERVED.some((p) => id.startsWith(p))) return false;
    const role = String(m.role ?? "").toLowerCase();
    return role !== "system" && String(m.contextRole ?? "").toLowerCase() !== "system";
  });
}
