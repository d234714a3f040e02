// The call controller of a window: starting, joining, leaving and ending
// calls over the cloud's call requests, the current call's phase, record
// keeping with reconciliation, and the media room behind a small interface.
// The room's media token goes only to the room, only for a wss address (ws
// only to loopback), and never into a log line or a shown error.
import { allowedMediaUrl, CallBook, handoffCall, incomingCall, permissionText, signallingText, tryParseCall, type CallKind, type CallPhase, type CallRecord } from "./records";

export interface RoomClient {
  connect(url: string, token: string): Promise<void>;
  startAudio(): Promise<boolean>;
  setMicrophoneEnabled(on: boolean): Promise<void>;
  setCameraEnabled(on: boolean): Promise<void>;
  remoteParticipantCount(): number;
  on(event: RoomEvent, handler: (detail?: unknown) => void): () => void;
  disconnect(): Promise<void>;
}
export type RoomEvent = "reconnecting" | "reconnected" | "disconnected" | "participantConnected" | "trackSubscriptionFailed" | "audioPlaybackChanged";
export type RoomFactory = (options: { adaptiveStream: boolean; dynacast: boolean }) => RoomClient;

export interface CallApi {
  startCall(token: string, conversationId: string, kind: CallKind): Promise<unknown>;
  callStep(token: string, callId: string, step: "join" | "invite" | "decline" | "leave" | "end"): Promise<unknown>;
  activeCalls(token: string): Promise<unknown[]>;
}

export interface CallTarget {
  kind: "group" | "direct";
  sessionId: string;
  peerAccountId: string;
  memberAccountIds: string[];
  sharedTitle: string | null;
}

export interface CallConversation {
  id: string;
  canonicalSessionId?: string | null;
  name?: string | null;
  isTransientDraft?: boolean;
  isFork?: boolean;
  hasSupportTicket?: boolean;
  participantSpaceId?: string | null;
  humanIds: string[];
  remoteHumanId?: string | null;
}

export function callTargetFor(conversation: CallConversation, accountId: string | null): CallTarget | null {
  if (!accountId || conversation.isTransientDraft || conversation.isFork || conversation.hasSupportTicket) return null;
  const sessionId = conversation.canonicalSessionId || conversation.id;
  if (!sessionId) return null;
  const accounts = [...new Set(conversation.humanIds.filter((id) => id.startsWith("acct_")))];
  const others = accounts.filter((id) => id !== accountId);
  const group = sessionId.startsWith("session:group:") || (conversation.participantSpaceId ?? "").startsWith("group:") || accounts.length > 2;
  if (group) return others.length ? { kind: "group", sessionId, peerAccountId: others[0], memberAccountIds: others, sharedTitle: conversation.name ?? null } : null;
  const peer = conversation.remoteHumanId || others[0];
  if (!peer || !peer.startsWith("acct_") || peer === accountId) return null;
  return { kind: "direct", sessionId, peerAccountId: peer, memberAccountIds: [peer], sharedTitle: null };
}

export interface CurrentCall {
  call: CallRecord;
  sessionId: string;
  direction: "outgoing" | "incoming" | "handoff";
}

export interface CallControllerOptions {
  api: CallApi;
  token: () => Promise<string | null>;
  accountId: string;
  knownSessions: () => ReadonlySet<string>;
  ensureConversation: (target: CallTarget) => Promise<string>;
  createRoom: RoomFactory;
  checkMedia: (video: boolean) => Promise<void>;
  now?: () => number;
}

function readGrant(value: unknown): { call: CallRecord; url: string; token: string } {
  if (!value || typeof value !== "object") throw new Error("Calling returned an empty response.");
  const v = value as { call?: unknown; media?: { url?: unknown; token?: unknown } };
  const call = tryParseCall(v.call);
  const url = typeof v.media?.url === "string" ? v.media.url : "";
  const token = typeof v.media?.token === "string" ? v.media.token : "";
  if (!call || !url || !token) throw new Error("Calling returned an invalid response.");
  return { call, url, token };
}

const MEDIA_SERVER_REFUSED = "Call signaling failed. Check the server connection and try again.";

export class CallController {
  book = new CallBook();
  currentCall: CurrentCall | null = null;
  phase: CallPhase = "idle";
  error: string | null = null;
  isPresented = false;
  isAudioPlaybackBlocked = false;
  connectedAtMs: number | null = null;
  detachedCallId: string | null = null;
  private room: RoomClient | null = null;
  private roomStops: Array<() => void> = [];
  private operation = 0;
  private reconcileRun = 0;
  private listeners = new Set<() => void>();

  constructor(private o: CallControllerOptions) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private emit() {
    for (const l of this.listeners) l();
  }

  private now() {
    return this.o.now?.() ?? Date.now();
  }

  get incomingCall() {
    return this.currentCall ? null : incomingCall(this.book.calls, this.o.accountId, this.detachedCallId);
  }

  get handoffCall() {
    return this.currentCall || this.incomingCall ? null : handoffCall(this.book.calls, this.o.accountId, this.detachedCallId);
  }

  applyCall(call: CallRecord, sessionId: string | null) {
    this.book.apply(call, sessionId, this.currentCall);
    if (call.state === "ended" && this.currentCall?.call.id === call.id) this.currentCall = null;
    else if (this.currentCall?.call.id === call.id) this.currentCall = { ...this.currentCall, call: this.book.calls.get(this.currentCall.sessionId) ?? call };
    if (call.state === "ended" && this.detachedCallId === call.id) this.detachedCallId = null;
    this.emit();
  }

  // The active-calls list; applied only when nothing newer happened meanwhile.
  async reconcile(): Promise<void> {
    const token = await this.o.token();
    if (!token) return;
    const run = ++this.reconcileRun;
    const updates = this.book.updates;
    try {
      const list = await this.o.api.activeCalls(token);
      if (run !== this.reconcileRun || updates !== this.book.updates) return;
      const active: Array<{ call: CallRecord; sessionId: string }> = [];
      for (const item of list) {
        const i = (item ?? {}) as { call?: unknown; session_id?: unknown };
        const call = tryParseCall(i.call);
        if (call && typeof i.session_id === "string") active.push({ call, sessionId: i.session_id });
      }
      this.book.reconcile(active, this.o.knownSessions());
      const current = this.currentCall;
      if (current && !this.book.isLive(current.call.id)) await this.reset(true);
      this.emit();
    } catch {
      // the next reconciliation tries again
    }
  }

  private busy() {
    return this.room !== null || this.phase === "preparing" || this.phase === "connecting";
  }

  async start(target: CallTarget | null, kind: CallKind): Promise<void> {
    if (this.busy()) return;
    if (!target) return this.fail("Calls are available in direct person chats and group conversations.");
    const token = await this.o.token();
    if (!token) return this.fail("Sign in to Tamsu Cloud before starting a call.");
    const wanted: CallKind = target.kind === "group" ? "meeting" : kind;
    await this.run(wanted, "outgoing", target.sessionId, async () => readGrant(await this.o.api.startCall(token, await this.o.ensureConversation(target), wanted)));
  }

  async join(call: CallRecord, sessionId: string): Promise<void> {
    if (this.busy()) return;
    const token = await this.o.token();
    if (!token) return this.fail("Sign in to Tamsu Cloud before joining a call.");
    const mine = call.createdByAccountId === this.o.accountId || call.participants.some((p) => p.accountId === this.o.accountId && p.state === "joined");
    await this.run(call.kind, mine ? "handoff" : "incoming", sessionId, async () => readGrant(await this.o.api.callStep(token, call.id, "join")));
  }

  private fail(message: string) {
    this.error = message;
    this.phase = "failed";
    this.emit();
  }

  private async run(kind: CallKind, direction: CurrentCall["direction"], sessionId: string, request: () => Promise<{ call: CallRecord; url: string; token: string }>) {
    const operation = ++this.operation;
    this.error = null;
    this.phase = "preparing";
    this.isPresented = true;
    this.emit();
    try {
      await this.o.checkMedia(kind !== "voice");
      if (operation !== this.operation) return;
      this.phase = "connecting";
      this.emit();
      const grant = await request();
      if (operation !== this.operation) return;
      this.currentCall = { call: grant.call, sessionId, direction };
      this.applyCall(grant.call, sessionId);
      await this.connectMedia(operation, kind, grant);
    } catch (error) {
      if (operation !== this.operation) return;
      await this.dropRoom();
      this.phase = "failed";
      this.error = permissionText(error);
      this.emit();
    }
  }

  private async connectMedia(operation: number, kind: CallKind, grant: { call: CallRecord; url: string; token: string }) {
    if (!allowedMediaUrl(grant.url)) throw new Error(MEDIA_SERVER_REFUSED);
    const room = this.o.createRoom({ adaptiveStream: kind === "meeting", dynacast: true });
    this.room = room;
    this.roomStops = [
      room.on("reconnecting", () => this.set({ phase: "reconnecting" })),
      room.on("reconnected", () => this.set({ phase: "connected", error: null, connectedAtMs: this.connectedAtMs ?? this.now() })),
      room.on("participantConnected", () => this.set({ phase: "connected", connectedAtMs: this.connectedAtMs ?? this.now() })),
      room.on("disconnected", () => {
        if (this.room !== room) return;
        void this.dropRoom();
        this.set({ phase: "failed", error: "The call disconnected. Check your connection and try joining again." });
      }),
      room.on("trackSubscriptionFailed", () => this.set({ error: "A remote camera or microphone track could not be subscribed." })),
      room.on("audioPlaybackChanged", (canPlay) => this.set({ isAudioPlaybackBlocked: canPlay === false })),
    ];
    try {
      await room.connect(grant.url, grant.token);
    } catch (error) {
      throw new Error(signallingText((error as { reason?: string } | null)?.reason ?? (error as { name?: string } | null)?.name));
    }
    if (operation !== this.operation) {
      await room.disconnect();
      return;
    }
    try {
      this.isAudioPlaybackBlocked = !(await room.startAudio());
    } catch {
      this.isAudioPlaybackBlocked = true;
    }
    try {
      await room.setMicrophoneEnabled(true);
    } catch {
      throw new Error("Microphone publication failed. Check microphone access and try again.");
    }
    if (kind !== "voice") {
      try {
        await room.setCameraEnabled(true);
      } catch {
        throw new Error("Camera publication failed. Check camera access and try again.");
      }
    }
    const connected = kind === "meeting" || grant.call.state === "active" || room.remoteParticipantCount() > 0;
    this.phase = connected ? "connected" : "ringing";
    if (connected) this.connectedAtMs = grant.call.answeredAt ? Date.parse(grant.call.answeredAt) : this.now();
    this.emit();
  }

  private set(patch: Partial<Pick<CallController, "phase" | "error" | "connectedAtMs" | "isAudioPlaybackBlocked">>) {
    Object.assign(this, patch);
    this.emit();
  }

  private async dropRoom() {
    const room = this.room;
    this.room = null;
    for (const stop of this.roomStops.splice(0)) stop();
    if (room) await room.disconnect().catch(() => {});
  }

  async reset(clearError = false) {
    this.operation += 1;
    await this.dropRoom();
    this.connectedAtMs = null;
    this.currentCall = null;
    this.phase = "idle";
    this.isPresented = false;
    if (clearError) this.error = null;
    this.emit();
  }

  private async finish(step: "leave" | "end") {
    const current = this.currentCall;
    if (!current) return;
    const token = await this.o.token();
    const verb = step === "leave" ? "leave" : "end";
    if (!token) return this.set({ error: `Could not ${verb} the call because the Cloud session is unavailable. Sign in and try again.` });
    try {
      const answer = tryParseCall(((await this.o.api.callStep(token, current.call.id, step)) as { call?: unknown } | null)?.call);
      const confirmed = answer && (answer.state === "ended" || (step === "leave" && current.call.kind === "meeting"));
      if (!confirmed) throw new Error(`Tamsu could not confirm that the call was ${step === "leave" ? "left" : "ended"}.`);
      this.applyCall(answer, current.sessionId);
      this.error = null;
      await this.reset();
    } catch (error) {
      this.set({ error: error instanceof Error && error.message ? error.message : `Could not ${verb} the call.` });
    }
  }

  leave = () => this.finish("leave");
  end = () => this.finish("end");

  async decline(call: CallRecord, sessionId: string): Promise<CallRecord | null> {
    const token = await this.o.token();
    if (!token) return null;
    try {
      const answer = tryParseCall(((await this.o.api.callStep(token, call.id, "decline")) as { call?: unknown } | null)?.call);
      if (answer) this.applyCall(answer, sessionId);
      return answer;
    } catch (error) {
      this.set({ error: error instanceof Error && error.message ? error.message : "Could not decline the call." });
      return null;
    }
  }

  // "tamsu-cloud-calls-changed" details of this account.
  applyChange(detail: { accountId?: string; calls?: Array<{ call?: unknown; sessionId?: string }> }) {
    if (detail.accountId !== this.o.accountId) return;
    for (const item of detail.calls ?? []) {
      const call = tryParseCall(item.call);
      if (call) this.applyCall(call, item.sessionId ?? null);
    }
  }
}
