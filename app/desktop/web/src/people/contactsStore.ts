// The contacts of the signed-in account: one store per account shared by
// every view, refreshed every 15 s and on realtime frames while in use.
// Local changes made while a refresh runs survive its answer.
import type { CloudApiClient, Json } from "../cloud/api";
import type { SocketMessage } from "../cloud/accountSocket";
import { CloudAuthError } from "../cloud/request";
import { counterpartAccountId, readContact, readRequest, type Contact, type ContactRequest } from "./contactRecords";
import { framePayload, type SocketHub } from "./socketHub";
import { parseTamsuId } from "./tamsuId";
import { every } from "../shared/clock";
import { sameData } from "../shared/sameData";
import { Signal, type Readable } from "../shared/store";

export interface ContactsSnapshot {
  contacts: Contact[];
  requests: ContactRequest[];
  loading: boolean;
  error: string | null;
  initialLoadSettled: boolean;
}

export interface ProfileLookup {
  accountId: string;
  tamsuId: string | null;
  displayName: string | null;
  avatarUrl: string | null;
  isSelf: boolean;
  isContact: boolean;
  isRequestPending: boolean;
}

export interface ContactsStoreDeps {
  accountId: string;
  client: CloudApiClient;
  token: () => Promise<string | null>;
  hub?: SocketHub | null;
  periodMs?: number;
}

type Change = (s: { contacts: Contact[]; requests: ContactRequest[] }) => void;

export const NOT_SIGNED_IN = "Not signed in.";
export const DIRECTORY_CHANGED_EVENT = "tamsu-directory-changed";
const REFRESHING_SUBJECTS = [
  "tamsu.events.contact.request.",
  "tamsu.events.contact.added.",
  "tamsu.events.account.profile.updated.",
];

const text = (v: unknown) => (typeof v === "string" && v ? v : null);

export class ContactsStore implements Readable<ContactsSnapshot> {
  private state: ContactsSnapshot = {
    contacts: [],
    requests: [],
    loading: false,
    error: null,
    initialLoadSettled: false,
  };
  private readonly changed = new Signal<[ContactsSnapshot]>({ onFirst: () => this.start(), onLast: () => this.stop() });
  private changes: Array<{ at: number; change: Change }> = [];
  private changeCount = 0;
  private running: Promise<void> | null = null;
  private again = false;
  private stopTimer: (() => void) | null = null;
  private stopSocket: (() => void) | null = null;
  private disposed = false;

  constructor(private deps: ContactsStoreDeps) {}

  snapshot(): ContactsSnapshot {
    return this.state;
  }

  readonly getSnapshot = (): ContactsSnapshot => this.state;

  /** A view starts using the store; the returned function ends that use. */
  readonly subscribe = this.changed.subscribe;

  private start() {
    void this.refresh();
    this.stopTimer = every(this.deps.periodMs ?? 15000, () => void this.refresh());
    this.stopSocket = this.deps.hub?.add((m) => this.onFrame(m)) ?? null;
    window.addEventListener(DIRECTORY_CHANGED_EVENT, this.onDirectoryChanged);
  }

  private stop() {
    this.stopTimer?.();
    this.stopTimer = null;
    this.stopSocket?.();
    this.stopSocket = null;
    window.removeEventListener(DIRECTORY_CHANGED_EVENT, this.onDirectoryChanged);
  }

  dispose() {
    this.disposed = true;
    this.stop();
    this.changed.clear();
  }

  private onDirectoryChanged = () => void this.refresh();

  // A change that says what the snapshot holds tells no view: the lists stay the same arrays.
  private set(next: Partial<ContactsSnapshot>) {
    if (this.disposed) return;
    let state: ContactsSnapshot | null = null;
    for (const key of Object.keys(next) as Array<keyof ContactsSnapshot>) {
      if (sameData(next[key], this.state[key])) continue;
      state ??= { ...this.state };
      (state as Record<keyof ContactsSnapshot, unknown>)[key] = next[key];
    }
    if (!state) return;
    this.state = state;
    this.changed.notify(this.state);
  }

  private local(change: Change) {
    this.changeCount += 1;
    this.changes.push({ at: this.changeCount, change });
    const lists = { contacts: [...this.state.contacts], requests: [...this.state.requests] };
    change(lists);
    this.set(lists);
  }

  refresh(): Promise<void> {
    if (this.running) {
      this.again = true;
      return this.running;
    }
    const run = this.load().finally(() => {
      this.running = null;
      if (this.again) {
        this.again = false;
        void this.refresh();
      }
    });
    this.running = run;
    return run;
  }

  private async load() {
    const token = await this.deps.token().catch(() => null);
    if (!token) {
      this.set({ contacts: [], requests: [], loading: false, error: null, initialLoadSettled: true });
      return;
    }
    const started = this.changeCount;
    // Only the first load is announced: the 15 s refresh of lists already shown draws nothing until they change.
    if (!this.state.initialLoadSettled) this.set({ loading: true });
    try {
      const [contacts, requests] = await Promise.all([
        this.deps.client.contacts(token),
        this.deps.client.contactRequests(token),
      ]);
      const lists = {
        contacts: contacts.map(readContact).filter((c): c is Contact => c !== null),
        requests: requests.map(readRequest).filter((r): r is ContactRequest => r !== null),
      };
      for (const { at, change } of this.changes) if (at > started) change(lists);
      this.changes = this.changes.filter((c) => c.at > started);
      this.set({ ...lists, loading: false, error: null, initialLoadSettled: true });
    } catch (error) {
      this.set({
        loading: false,
        error: error instanceof Error && error.message ? error.message : "Failed to load cloud contacts",
        initialLoadSettled: true,
      });
    }
  }

  private async need(): Promise<string> {
    const token = await this.deps.token().catch(() => null);
    if (!token) throw new Error(NOT_SIGNED_IN);
    return token;
  }

  async sendRequest(peerAccountId: string, message = ""): Promise<ContactRequest | null> {
    const token = await this.need();
    const reply = await this.deps.client.sendContactRequest(token, peerAccountId, message);
    const request = readRequest({
      direction: "outgoing",
      toAccountId: peerAccountId,
      fromAccountId: this.deps.accountId,
      status: "pending",
      ...reply,
    });
    if (request) {
      this.local((s) => {
        s.requests = [...s.requests.filter((r) => r.requestId !== request.requestId), request];
      });
    }
    void this.refresh();
    return request;
  }

  async acceptRequest(requestId: string): Promise<Json> {
    const token = await this.need();
    const reply = await this.deps.client.acceptContactRequest(token, requestId);
    const request = this.state.requests.find((r) => r.requestId === requestId);
    const counterpart = (reply.counterpart ?? reply.contact ?? {}) as Json;
    const peerAccountId =
      text(counterpart.accountId) ?? text(reply.peerAccountId) ?? (request ? counterpartAccountId(request) : null);
    const contact = readContact({
      ...counterpart,
      accountId: peerAccountId,
      displayName: counterpart.displayName ?? request?.counterpart.displayName,
      tamsuId: counterpart.tamsuId ?? request?.counterpart.tamsuId,
      avatarUrl: counterpart.avatarUrl ?? request?.counterpart.avatarUrl,
    });
    this.local((s) => {
      s.requests = s.requests.filter((r) => r.requestId !== requestId);
      if (contact && !s.contacts.some((c) => c.accountId === contact.accountId)) s.contacts = [...s.contacts, contact];
    });
    return reply;
  }

  async rejectRequest(requestId: string): Promise<void> {
    const token = await this.need();
    this.local((s) => {
      s.requests = s.requests.filter((r) => r.requestId !== requestId);
    });
    try {
      await this.deps.client.rejectContactRequest(token, requestId);
    } finally {
      void this.refresh();
    }
  }

  async removeContact(accountId: string): Promise<void> {
    const token = await this.need();
    await this.deps.client.request(
      `/v1/cloud/contacts/${encodeURIComponent(accountId)}`,
      { method: "DELETE", token },
      "Unable to delete contact.",
    );
    this.local((s) => {
      s.contacts = s.contacts.filter((c) => c.accountId !== accountId);
    });
    void this.refresh();
  }

  async lookupProfile(tamsuId: string): Promise<ProfileLookup> {
    const token = await this.need();
    const digits = parseTamsuId(tamsuId) ?? tamsuId;
    const reply = await this.deps.client.request<Json>(
      `/v1/cloud/accounts/by-tamsu-id/${encodeURIComponent(digits)}`,
      { method: "GET", token },
      "Lookup failed.",
    );
    const profile = (reply?.profile ?? reply ?? {}) as Json;
    const accountId = text(profile.accountId) ?? "";
    const contact = this.state.contacts.find((c) => c.accountId === accountId);
    return {
      accountId,
      tamsuId: text(profile.tamsuId) ?? digits,
      displayName: text(profile.displayName),
      avatarUrl: text(profile.avatarUrl),
      isSelf: accountId === this.deps.accountId,
      isContact: !!contact && contact.kind !== "system_agent",
      isRequestPending: this.state.requests.some(
        (r) => r.direction === "outgoing" && r.status === "pending" && r.toAccountId === accountId,
      ),
    };
  }

  async submitSupportRequest(request: Json): Promise<Json | undefined> {
    return this.deps.client.submitSupportTicket(await this.need(), request);
  }

  async getSupportRequest(clientSubmissionId: string): Promise<Json | null> {
    return this.deps.client.supportTicketBySubmission(await this.need(), clientSubmissionId);
  }

  /** Realtime frames of the account socket. */
  onFrame(message: SocketMessage) {
    const subject = typeof message.subject === "string" ? message.subject : "";
    if (subject.startsWith("tamsu.events.contact.added.")) {
      const payload = framePayload(message);
      if (payload.peer_account_id === this.deps.accountId) {
        void this.addFromActor(payload);
        return;
      }
    }
    if (REFRESHING_SUBJECTS.some((p) => subject.startsWith(p))) void this.refresh();
  }

  private async addFromActor(payload: Json) {
    const actor = text(payload.actor_account_id) ?? text(payload.account_id);
    if (actor) {
      try {
        const token = await this.need();
        const profile = ((await this.deps.client.profile(token, actor)) ?? {}) as Json;
        const contact = readContact({
          ...profile,
          accountId: actor,
          nodeId: payload.node_id ?? profile.nodeId,
          createdAt: payload.occurred_at ?? payload.created_at,
        });
        if (contact) {
          this.local((s) => {
            if (!s.contacts.some((c) => c.accountId === actor)) s.contacts = [...s.contacts, contact];
          });
        }
      } catch {
        // the refresh below brings the contact in anyway
      }
    }
    void this.refresh();
  }
}

/** "No account found." for the lookups that found none, else the failure's message. */
export function lookupFailureText(error: unknown, page = false): string {
  const message = error instanceof Error ? error.message : "";
  const code = error instanceof CloudAuthError ? error.code : "";
  const status = error instanceof CloudAuthError ? error.status : 0;
  if (status === 404 || /not found|404|account_missing/i.test(message) || code === "account_missing")
    return "No account found.";
  return message || (page ? "Search failed." : "Lookup failed.");
}
