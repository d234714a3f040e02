// The call controller of a window: starting, joining, leaving and ending
// calls over the cloud's call requests, the current call's phase and media,
// record keeping with reconciliation, incoming and hand-over calls, and the
// call moved to the separate call window. The room's media token goes only
// to the room, only for a wss address (ws only to loopback), and never into a
// log line or a shown error.
import {
  acceptThumbnail,
  allowedMediaUrl,
  CallBook,
  handoffCall,
  incomingCall,
  permissionText,
  signallingText,
  tryParseCall,
  type CallPhase,
  type CallRecord,
} from "./records";
import type { CallKind } from "../transcript/callEntries";
import {
  callSessionIdOf,
  callTargetFor,
  readGrant,
  type CallApi,
  type CallConversation,
  type CallTarget,
  type CurrentCall,
  type SessionCall,
} from "./callTargets";
import {
  mediaDevicesOf,
  mediaParticipantsOf,
  type DeviceKind,
  type MediaAccess,
  type MediaDevice,
  type MediaParticipant,
  type RoomClient,
  type RoomFactory,
} from "./roomClient";
import { every } from "../shared/clock";
import { Signal, type Readable, type Store } from "../shared/store";

export interface CallControllerOptions {
  api: CallApi;
  // The stored cloud session's token of the controller's account.
  token: () => Promise<string | null>;
  accountId: string | null;
  conversations: () => readonly CallConversation[];
  ensureConversation: (target: CallTarget) => Promise<string>;
  createRoom: RoomFactory;
  media: MediaAccess;
  // Shows, unminimizes and focuses the separate call window.
  showCallWindow?: () => Promise<void>;
  now?: () => number;
}

const MEDIA_SERVER_REFUSED = "Call signaling failed. Check the server connection and try again.";
const DEVICE_NOUN: Record<DeviceKind, string> = {
  audioinput: "microphone",
  audiooutput: "speaker",
  videoinput: "camera",
};
export const RECONCILE_MS = 15_000;

const messageOf = (error: unknown, fallback: string) =>
  error instanceof Error && error.message ? error.message : fallback;

export class CallController implements Readable<number> {
  private book = new CallBook();
  private accountValue: string | null;
  currentCall: CurrentCall | null = null;
  phase: CallPhase = "idle";
  error: string | null = null;
  isPresented = false;
  isMicrophoneEnabled = true;
  isCameraEnabled = false;
  isAudioPlaybackBlocked = false;
  connectedAtMs: number | null = null;
  mediaParticipants: MediaParticipant[] = [];
  mediaDevices: MediaDevice[] = [];
  activeDeviceIds: Partial<Record<DeviceKind, string>> = {};
  detachedCallId: string | null = null;
  detachedThumbnailUrl: string | null = null;
  isDetachedCallFolded = false;
  private room: RoomClient | null = null;
  private roomStops: Array<() => void> = [];
  private operation = 0;
  private reconcileRun = 0;
  // Fired on every change, for views that follow the controller (its count is the controller's version).
  private readonly changed = new Signal();

  constructor(private o: CallControllerOptions) {
    this.accountValue = o.accountId;
  }

  get account() {
    return this.accountValue;
  }

  get canSelectAudioOutput() {
    return this.o.media.canSelectAudioOutput();
  }

  readonly subscribe = this.changed.subscribe;

  readonly getSnapshot = this.changed.getSnapshot;

  get version(): number {
    return this.changed.getSnapshot();
  }

  private emit() {
    this.changed.notify();
  }

  private now() {
    return this.o.now?.() ?? Date.now();
  }

  get incomingCall(): SessionCall | null {
    return this.currentCall || !this.accountValue
      ? null
      : incomingCall(this.book.calls, this.accountValue, this.detachedCallId);
  }

  get handoffCall(): SessionCall | null {
    return this.currentCall || !this.accountValue || this.incomingCall
      ? null
      : handoffCall(this.book.calls, this.accountValue, this.detachedCallId);
  }

  get detachedCall(): SessionCall | null {
    if (!this.detachedCallId) return null;
    for (const [sessionId, call] of this.book.calls) if (call.id === this.detachedCallId) return { call, sessionId };
    return null;
  }

  targetForConversation(conversation: CallConversation): CallTarget | null {
    return callTargetFor(conversation, this.accountValue);
  }

  callForConversation(conversation: Pick<CallConversation, "id" | "canonicalSessionId">): CallRecord | null {
    return this.book.calls.get(callSessionIdOf(conversation)) ?? null;
  }

  /** Whether this account's session has seen the call end. */
  hasEnded(callId: string): boolean {
    return this.book.ended.has(callId);
  }

  /** Whether the account created the call or has joined it (it runs on one of its devices). */
  isOwnCall(call: CallRecord): boolean {
    const me = this.accountValue;
    return (
      !!me &&
      (call.createdByAccountId === me || call.participants.some((p) => p.accountId === me && p.state === "joined"))
    );
  }

  applyCall(call: CallRecord, sessionId: string | null) {
    this.book.apply(call, sessionId, this.currentCall);
    const current = this.currentCall;
    if (current?.call.id === call.id) {
      if (call.state === "ended") {
        void this.reset();
      } else {
        const merged = this.book.calls.get(current.sessionId);
        if (merged?.id === call.id) this.currentCall = { ...current, call: merged };
      }
    }
    if (call.state === "ended" && this.detachedCallId === call.id) this.clearDetached();
    this.refreshParticipants();
    this.emit();
  }

  // "tamsu-cloud-calls-changed" details of this account.
  applyChange(
    detail: { accountId?: string; calls?: Array<{ call?: unknown; sessionId?: string }> } | null | undefined,
  ) {
    if (!detail || !this.accountValue || detail.accountId !== this.accountValue) return;
    for (const item of detail.calls ?? []) {
      const call = tryParseCall(item?.call);
      if (call) this.applyCall(call, typeof item.sessionId === "string" ? item.sessionId : null);
    }
  }

  /** A change of the signed-in account forgets everything of the previous one. */
  async setAccount(accountId: string | null) {
    if (accountId === this.accountValue) return;
    this.accountValue = accountId;
    this.book.clear();
    this.clearDetached();
    this.mediaDevices = [];
    this.error = null;
    await this.reset();
  }

  // The active-calls list; applied only when nothing newer happened meanwhile.
  async reconcile(): Promise<void> {
    if (!this.accountValue) return;
    const run = ++this.reconcileRun;
    const updates = this.book.updates;
    const account = this.accountValue;
    try {
      const token = await this.o.token();
      if (!token) return;
      const list = await this.o.api.activeCalls(token);
      if (run !== this.reconcileRun || updates !== this.book.updates || account !== this.accountValue) return;
      const active: SessionCall[] = [];
      for (const item of list) {
        const i = (item ?? {}) as { call?: unknown; session_id?: unknown };
        const call = tryParseCall(i.call);
        if (call && typeof i.session_id === "string") active.push({ call, sessionId: i.session_id });
      }
      let changed = this.book.reconcile(active, new Set(this.o.conversations().map(callSessionIdOf)));
      const current = this.currentCall;
      if (current && !this.book.isLive(current.call.id)) {
        this.error = null;
        await this.reset();
        changed = true;
      }
      if (this.detachedCallId && !this.book.isLive(this.detachedCallId)) {
        this.clearDetached();
        changed = true;
      }
      // A list that says what the page shows already draws nothing anew (it comes every 15 s).
      if (changed) this.emit();
    } catch {
      // the next reconciliation tries again
    }
  }

  /** Reconciles once now, every 15 s while the page is visible, and on window focus. */
  startReconciling(): () => void {
    const run = () => void this.reconcile();
    run();
    const stopTimer = every(RECONCILE_MS, () => {
      if (document.visibilityState === "visible") run();
    });
    window.addEventListener("focus", run);
    return () => {
      stopTimer();
      window.removeEventListener("focus", run);
    };
  }

  /** Enumerates the devices again on every system device change. */
  watchDevices(): () => void {
    return this.o.media.onDeviceChange(() => void this.refreshMediaDevices());
  }

  private busy() {
    return this.room !== null || this.phase === "preparing" || this.phase === "connecting";
  }

  async start(conversation: CallConversation | null, kind: CallKind): Promise<void> {
    if (!this.accountValue || this.busy()) return;
    const target = conversation ? this.targetForConversation(conversation) : null;
    if (!target) return this.fail("Calls are available in direct person chats and group conversations.");
    const token = await this.o.token();
    if (!token) return this.fail("Sign in to Tamsu Cloud before starting a call.");
    const wanted: CallKind = target.kind === "group" ? "meeting" : kind;
    await this.run(wanted, "outgoing", target.sessionId, async () => {
      const conversationId = await this.o.ensureConversation(target);
      return readGrant(await this.o.api.startCall(token, conversationId, wanted));
    });
  }

  async join(call: CallRecord, sessionId: string): Promise<void> {
    if (!this.accountValue || this.busy()) return;
    const token = await this.o.token();
    if (!token) return this.fail("Sign in to Tamsu Cloud before joining a call.");
    await this.run(call.kind, this.isOwnCall(call) ? "handoff" : "incoming", sessionId, async () =>
      readGrant(await this.o.api.callStep(token, call.id, "join")),
    );
  }

  private fail(message: string) {
    this.error = message;
    this.phase = "failed";
    this.emit();
  }

  private async run(
    kind: CallKind,
    direction: CurrentCall["direction"],
    sessionId: string,
    request: () => Promise<{ call: CallRecord; url: string; token: string }>,
  ) {
    const operation = ++this.operation;
    this.error = null;
    this.phase = "preparing";
    this.isPresented = true;
    this.emit();
    try {
      await this.o.media.check(kind !== "voice");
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

  private async connectMedia(
    operation: number,
    kind: CallKind,
    grant: { call: CallRecord; url: string; token: string },
  ) {
    if (!allowedMediaUrl(grant.url)) throw new Error(MEDIA_SERVER_REFUSED);
    const room = await this.o.createRoom({ adaptiveStream: kind === "meeting", dynacast: true, resolution: "1080p" });
    if (operation !== this.operation) return;
    this.room = room;
    const mine = (run: (detail?: unknown) => void) => (detail?: unknown) => {
      if (this.room === room) run(detail);
    };
    const refresh = mine(() => {
      this.refreshParticipants();
      this.emit();
    });
    const connected = () => this.set({ phase: "connected", connectedAtMs: this.connectedAtMs ?? this.now() });
    this.roomStops = [
      room.on(
        "reconnecting",
        mine(() => this.set({ phase: "reconnecting" })),
      ),
      room.on(
        "reconnected",
        mine(() => this.set({ phase: "connected", error: null, connectedAtMs: this.connectedAtMs ?? this.now() })),
      ),
      room.on(
        "participantConnected",
        mine(() => {
          this.refreshParticipants();
          connected();
        }),
      ),
      room.on(
        "disconnected",
        mine((detail) => {
          if ((detail as { requested?: boolean } | undefined)?.requested) return;
          void this.dropRoom();
          this.refreshParticipants();
          this.set({ phase: "failed", error: "The call disconnected. Check your connection and try joining again." });
        }),
      ),
      room.on(
        "trackSubscriptionFailed",
        mine(() => {
          this.refreshParticipants();
          this.set({ error: "A remote camera or microphone track could not be subscribed." });
        }),
      ),
      room.on(
        "audioPlaybackChanged",
        mine(() => this.set({ isAudioPlaybackBlocked: !room.canPlaybackAudio() })),
      ),
      room.on(
        "mediaDevicesError",
        mine((error) => this.set({ error: permissionText(error) })),
      ),
      ...(
        [
          "participantDisconnected",
          "trackSubscribed",
          "trackUnsubscribed",
          "trackMuted",
          "trackUnmuted",
          "localTrackPublished",
          "localTrackUnpublished",
          "activeSpeakersChanged",
        ] as const
      ).map((event) => room.on(event, refresh)),
    ];
    try {
      await room.connect(grant.url, grant.token);
    } catch (error) {
      throw new Error(
        signallingText((error as { reason?: string } | null)?.reason ?? (error as { name?: string } | null)?.name),
      );
    }
    if (operation !== this.operation) {
      await room.disconnect().catch(() => {});
      return;
    }
    try {
      await room.startAudio();
      this.isAudioPlaybackBlocked = !room.canPlaybackAudio();
    } catch {
      this.isAudioPlaybackBlocked = true;
    }
    try {
      await room.setMicrophoneEnabled(true);
      this.isMicrophoneEnabled = true;
    } catch {
      throw new Error("Microphone publication failed. Check microphone access and try again.");
    }
    if (kind !== "voice") {
      try {
        await room.setCameraEnabled(true);
        this.isCameraEnabled = true;
      } catch {
        throw new Error("Camera publication failed. Check camera access and try again.");
      }
    }
    if (operation !== this.operation) return;
    await this.readDevices();
    this.refreshParticipants();
    const remote = room.participants().some((p) => !p.isLocal);
    const call = this.currentCall?.call ?? grant.call;
    const isConnected = kind === "meeting" || call.state === "active" || remote;
    if (this.phase === "connecting") this.phase = isConnected ? "connected" : "ringing";
    if (this.phase === "connected" && this.connectedAtMs === null) {
      const answered = call.answeredAt ? Date.parse(call.answeredAt) : NaN;
      this.connectedAtMs = Number.isFinite(answered) ? answered : this.now();
    }
    this.emit();
  }

  private set(patch: Partial<Pick<CallController, "phase" | "error" | "connectedAtMs" | "isAudioPlaybackBlocked">>) {
    Object.assign(this, patch);
    this.emit();
  }

  private refreshParticipants() {
    const current = this.currentCall;
    this.mediaParticipants = current
      ? mediaParticipantsOf(this.room?.participants() ?? [], current.call, this.accountValue)
      : [];
  }

  private async dropRoom() {
    const room = this.room;
    this.room = null;
    for (const stop of this.roomStops.splice(0)) stop();
    if (room) await room.disconnect().catch(() => {});
  }

  /** Drops the room and the current call, back to idle with the surface hidden. */
  async reset() {
    this.operation += 1;
    await this.dropRoom();
    this.mediaParticipants = [];
    this.connectedAtMs = null;
    this.activeDeviceIds = {};
    this.isMicrophoneEnabled = true;
    this.isCameraEnabled = false;
    this.isAudioPlaybackBlocked = false;
    this.currentCall = null;
    this.phase = "idle";
    this.isPresented = false;
    this.emit();
  }

  private async finish(step: "leave" | "end") {
    const current = this.currentCall;
    if (!current) return;
    const token = await this.o.token();
    if (!token)
      return this.set({
        error: `Could not ${step} the call because the Cloud session is unavailable. Sign in and try again.`,
      });
    try {
      const answer = tryParseCall(
        ((await this.o.api.callStep(token, current.call.id, step)) as { call?: unknown } | null)?.call,
      );
      const confirmed = answer && (answer.state === "ended" || (step === "leave" && current.call.kind === "meeting"));
      if (!confirmed)
        throw new Error(`Tamsu could not confirm that the call was ${step === "leave" ? "left" : "ended"}.`);
      this.applyCall(answer, current.sessionId);
      this.error = null;
      await this.reset();
    } catch (error) {
      this.set({ error: messageOf(error, `Could not ${step} the call.`) });
    }
  }

  leave = () => this.finish("leave");
  end = () => this.finish("end");

  async decline(call: CallRecord, sessionId: string): Promise<CallRecord | null> {
    const token = await this.o.token();
    if (!token) return null;
    try {
      const answer = tryParseCall(
        ((await this.o.api.callStep(token, call.id, "decline")) as { call?: unknown } | null)?.call,
      );
      if (answer) this.applyCall(answer, sessionId);
      return answer;
    } catch (error) {
      this.set({ error: messageOf(error, "Could not decline the call.") });
      return null;
    }
  }

  /** Notifies the meeting's members again. */
  async invite(): Promise<void> {
    const current = this.currentCall;
    if (!current) return;
    const token = await this.o.token();
    if (!token) return;
    try {
      const answer = tryParseCall(
        ((await this.o.api.callStep(token, current.call.id, "invite")) as { call?: unknown } | null)?.call,
      );
      if (answer) this.applyCall(answer, current.sessionId);
    } catch (error) {
      this.set({ error: messageOf(error, "Could not invite participants.") });
    }
  }

  async toggleMicrophone(): Promise<void> {
    const next = !this.isMicrophoneEnabled;
    try {
      await this.room?.setMicrophoneEnabled(next);
      this.isMicrophoneEnabled = next;
      this.refreshParticipants();
      this.emit();
    } catch (error) {
      this.set({ error: permissionText(error) });
    }
  }

  async toggleCamera(): Promise<void> {
    if (!this.currentCall || this.currentCall.call.kind === "voice") return;
    const next = !this.isCameraEnabled;
    try {
      await this.room?.setCameraEnabled(next);
      this.isCameraEnabled = next;
      this.refreshParticipants();
      this.emit();
    } catch (error) {
      this.set({ error: permissionText(error) });
    }
  }

  async resumeAudio(): Promise<void> {
    const room = this.room;
    if (!room) return;
    try {
      await room.startAudio();
      const blocked = !room.canPlaybackAudio();
      this.set(
        blocked
          ? { isAudioPlaybackBlocked: true, error: "Select Start audio again to hear the other participants." }
          : { isAudioPlaybackBlocked: false },
      );
    } catch {
      this.set({ isAudioPlaybackBlocked: true, error: "Select Start audio again to hear the other participants." });
    }
  }

  private async readDevices() {
    const list = await this.o.media.devices();
    this.mediaDevices = mediaDevicesOf(list);
    const room = this.room;
    const active: Partial<Record<DeviceKind, string>> = {};
    if (room) {
      for (const kind of ["audioinput", "audiooutput", "videoinput"] as const) {
        const id = room.activeDevice(kind);
        if (id) active[kind] = id;
      }
    }
    this.activeDeviceIds = active;
  }

  async refreshMediaDevices(): Promise<void> {
    try {
      await this.readDevices();
      this.emit();
    } catch {
      this.set({
        error: "Tamsu could not read the media devices on this computer. Check the system settings and try again.",
      });
    }
  }

  async switchMediaDevice(kind: DeviceKind, deviceId: string): Promise<void> {
    if (kind === "audiooutput" && !this.o.media.canSelectAudioOutput()) {
      return this.set({ error: "Speaker selection uses the output chosen in the system settings on this computer." });
    }
    const refused = `Tamsu could not switch the ${DEVICE_NOUN[kind]}. Check the system permissions and try again.`;
    try {
      const applied = this.room ? await this.room.switchActiveDevice(kind, deviceId) : false;
      if (!applied) return this.set({ error: refused });
    } catch {
      return this.set({ error: refused });
    }
    await this.refreshMediaDevices();
  }

  show() {
    if (!this.currentCall) return;
    this.isPresented = true;
    this.emit();
  }

  minimize() {
    this.isPresented = false;
    this.emit();
  }

  private clearDetached() {
    this.detachedCallId = null;
    this.detachedThumbnailUrl = null;
    this.isDetachedCallFolded = false;
  }

  /** Hands the current call to the call window: it is detached here and this window's media stops. */
  async moveToWindow(): Promise<void> {
    const current = this.currentCall;
    if (!current) return;
    this.detachedCallId = current.call.id;
    this.detachedThumbnailUrl = null;
    this.isDetachedCallFolded = false;
    await this.reset();
  }

  /** The incoming call is answered (or declined) in the call window. */
  claimIncomingCallWindow(callId: string) {
    this.detachedCallId = callId;
    this.detachedThumbnailUrl = null;
    this.isDetachedCallFolded = false;
    this.emit();
  }

  async showWindow(): Promise<void> {
    this.isDetachedCallFolded = false;
    this.emit();
    await this.o.showCallWindow?.().catch(() => {});
  }

  /** The call window is gone: whatever it did to the call is in the cloud, so the list is read again at once. */
  clearDetachedCall() {
    this.clearDetached();
    this.emit();
    void this.reconcile();
  }

  setDetachedCallFolded(folded: boolean) {
    if (!this.detachedCallId) return;
    this.isDetachedCallFolded = folded;
    this.emit();
  }

  updateDetachedThumbnail(dataUrl: unknown) {
    const accepted = acceptThumbnail(dataUrl);
    if (!accepted || !this.detachedCallId) return;
    this.detachedThumbnailUrl = accepted;
    this.emit();
  }

  dismissError() {
    this.error = null;
    if (!this.currentCall && this.phase === "failed") this.phase = "idle";
    this.emit();
  }

  /** Leaves the room of a window that goes away; the call itself stays with the cloud. */
  async dispose() {
    this.operation += 1;
    await this.dropRoom();
  }
}

declare module "../window/windowState" {
  interface WindowState {
    /** The call controller of the signed-in workspace, which its views share; null when signed out. */
    readonly calls: Store<CallController | null>;
  }
}
