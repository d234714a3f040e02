import type { CanonicalMessage, CanonicalState } from "../../src/transcript/canonical";

export const ME = "human:me";
export const AGENT = "agent:local";
export const BOB = "human:bob";
export const BOB_AGENT = "agent:bob";

let sequence = 0;

export function message(extra: Partial<CanonicalMessage> & { id: string }): CanonicalMessage {
  sequence += 1;
  return {
    sessionId: "s1",
    senderIdentityId: ME,
    senderRole: "user",
    messageKind: "text",
    contentText: "",
    status: "sent",
    sequenceNum: sequence,
    createdAtMs: 1_000_000,
    ...extra,
  };
}

export function agentReply(extra: Partial<CanonicalMessage> & { id: string }): CanonicalMessage {
  return message({
    senderIdentityId: AGENT,
    senderRole: "owned-agent",
    messageKind: "agent-turn",
    status: "complete",
    ...extra,
  });
}

export function state(messages: CanonicalMessage[], extra: Partial<CanonicalState> = {}): CanonicalState {
  return {
    profile: { id: "p1", displayName: "Mia", humanIdentityId: ME, activeAgentIdentityId: AGENT },
    identities: [
      { id: ME, kind: "human", displayName: "Mia" },
      { id: AGENT, kind: "agent", displayName: "tamsu", ownerIdentityId: ME, source: "local" },
      { id: BOB, kind: "human", displayName: "Bob" },
      { id: BOB_AGENT, kind: "agent", displayName: "Bob's Helper", ownerIdentityId: BOB, source: "cloud" },
    ],
    sessions: [
      {
        id: "s1",
        kind: "self-agent",
        title: "",
        status: "active",
        createdByIdentityId: ME,
        createdAtMs: 0,
        updatedAtMs: 0,
      },
    ],
    participants: [
      { sessionId: "s1", identityId: ME, role: "admin", state: "active" },
      { sessionId: "s1", identityId: AGENT, role: "agent", state: "active" },
    ],
    messages,
    ...extra,
  };
}
