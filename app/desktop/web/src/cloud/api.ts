// Every endpoint of the cloud API the interface uses, as a typed call on one
// client object (origin, fetch, time-out and the account last seen).
import { randomUuid } from "../shared/stableId";
import { cloudApiOrigin } from "./origin";
import {
  CloudAuthError,
  createTransport,
  errorFromReply,
  parseBody,
  type ReplyMemo,
  send,
  sendRaw,
  type CloudTransport,
  type Fetcher,
  type RequestOptions,
} from "./request";

export type Json = Record<string, unknown>;

export interface CloudSessionReply {
  session: { token: string; expiresAt: string; deviceId?: string | null };
  account: { accountId: string; avatar?: { version?: number } } & Json;
}

export interface DeviceRegistration {
  displayName: string;
  platform: string;
  osVersion: string | null;
  appVersion: string;
  approximateLocation: string | null;
  publicKey?: string;
  keyAlgorithm?: string;
}

export interface AuthCapabilities {
  password: boolean;
  oauthProviders: string[];
}

const EMPTY_CLOUD = "Empty response from cloud server.";
const EMPTY_SYNC = "Empty response from chat sync server.";

function path(template: string, ...parts: string[]): string {
  let i = 0;
  return template.replace(/\{[^}]+\}/g, () => encodeURIComponent(parts[i++] ?? ""));
}

function query(params: Record<string, string | number | boolean | null | undefined>): string {
  const pairs = Object.entries(params).filter(([, v]) => v !== undefined && v !== null && v !== "");
  if (pairs.length === 0) return "";
  return `?${pairs.map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(String(v))}`).join("&")}`;
}

function need<T>(value: T, message: string, status = 200): NonNullable<T> {
  if (value === undefined || value === null) throw new CloudAuthError(message, "unknown", status);
  return value as NonNullable<T>;
}

function list<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

export class CloudApiClient {
  readonly transport: CloudTransport;
  activeAccountId = "";

  constructor(options: { origin?: string; fetch?: Fetcher; timeoutMs?: number } = {}) {
    this.transport = createTransport(options.origin ?? cloudApiOrigin(), options.fetch, options.timeoutMs);
  }

  get origin(): string {
    return this.transport.origin;
  }

  request<T = unknown>(p: string, options: RequestOptions, fallback: string): Promise<T | undefined> {
    return send<T>(this.transport, p, options, fallback);
  }

  private call<T = Json>(
    token: string | null,
    method: string,
    p: string,
    fallback: string,
    body?: unknown,
    memo?: ReplyMemo,
  ) {
    return this.request<T>(p, { method, token, body, memo }, fallback);
  }

  private seen(account: unknown) {
    const id = account && typeof account === "object" ? (account as Json).accountId : undefined;
    if (typeof id === "string" && id) this.activeAccountId = id;
  }

  // Account and identity.
  async signUp(fields: Json, device: DeviceRegistration): Promise<CloudSessionReply> {
    const reply = need(
      await this.call<CloudSessionReply>(null, "POST", "/v1/cloud/auth/signup", "Could not create account.", {
        ...fields,
        device,
      }),
      EMPTY_CLOUD,
    );
    this.seen(reply.account);
    return reply;
  }

  async capabilities(): Promise<AuthCapabilities> {
    const reply = await sendRaw(this.transport, "/v1/cloud/auth/capabilities", { method: "GET" });
    if (reply.status === 404) return { password: true, oauthProviders: ["google", "github"] };
    const body = parseBody(await reply.text()) as Json | null;
    if (reply.status < 200 || reply.status > 299)
      throw errorFromReply(reply.status, body, "Could not load available sign-in methods.");
    return { password: body?.password !== false, oauthProviders: list<string>(body?.oauthProviders) };
  }

  async signIn(fields: Json, device: DeviceRegistration): Promise<CloudSessionReply> {
    const reply = need(
      await this.call<CloudSessionReply>(null, "POST", "/v1/cloud/auth/login", "Could not sign in.", {
        ...fields,
        device,
      }),
      EMPTY_CLOUD,
    );
    this.seen(reply.account);
    return reply;
  }

  async me(token: string): Promise<Json> {
    const account = need(await this.call(token, "GET", "/v1/cloud/auth/me", "Could not load account."), EMPTY_CLOUD);
    this.seen(account);
    return account;
  }

  async startOAuth(
    provider: string,
    params: {
      redirectAfter: string;
      deviceName: string;
      devicePlatform: string;
      deviceOsVersion: string | null;
      deviceAppVersion: string;
      deviceApproximateLocation: string | null;
      devicePublicKey: string;
      deviceKeyAlgorithm: string;
    },
  ): Promise<string> {
    const reply = await this.call<{ authUrl?: string }>(
      null,
      "GET",
      path("/v1/cloud/auth/oauth/{provider}/start", provider) + query(params),
      "Could not start social sign-in.",
    );
    return need(reply?.authUrl, "Could not start social sign-in.");
  }

  async updateProfile(token: string, changes: Json): Promise<Json> {
    const account = need(
      await this.call(token, "PATCH", "/v1/cloud/auth/me", "Could not update profile.", changes),
      EMPTY_CLOUD,
    );
    this.seen(account);
    return account;
  }

  async signOut(token: string): Promise<void> {
    await this.call(token, "POST", "/v1/cloud/auth/logout", "Could not sign out.");
  }

  profile(token: string, accountId: string) {
    return this.call(
      token,
      "GET",
      path("/v1/cloud/accounts/{accountId}/profile", accountId),
      "Could not load profile.",
    );
  }

  async uploadAvatar(
    token: string,
    entityType: "human" | "agent",
    entityId: string,
    bytes: Uint8Array,
    contentType: string,
  ) {
    const fallback = entityType === "agent" ? "Could not upload the Agent avatar." : "Could not upload the avatar.";
    const reply = await this.request<{ uploadedAsset?: Json }>(
      `/v1/cloud/avatar-assets${query({ entityType, entityId })}`,
      { method: "POST", token, rawBody: bytes, headers: { "content-type": contentType } },
      fallback,
    );
    return need(reply?.uploadedAsset, "Avatar upload response was invalid.");
  }

  // Devices.
  async registerCurrentDevice(token: string, device: Omit<DeviceRegistration, "publicKey" | "keyAlgorithm">) {
    await this.call(token, "PUT", "/v1/cloud/auth/devices/current", "Could not update this device.", device);
    return this.call<unknown>(token, "GET", "/v1/cloud/auth/devices", "Could not load active devices.");
  }
  renameDevice(token: string, deviceId: string, displayName: string, clientOperationId = randomUuid()) {
    return this.call(
      token,
      "PATCH",
      path("/v1/cloud/auth/devices/{deviceId}", deviceId),
      "Could not rename this device.",
      { clientOperationId, displayName },
    );
  }
  confirmDevice(token: string, deviceId: string, clientOperationId = randomUuid()) {
    return this.call(
      token,
      "POST",
      path("/v1/cloud/auth/devices/{deviceId}/confirm", deviceId),
      "Could not confirm this device.",
      { clientOperationId },
    );
  }
  async terminateDevice(token: string, deviceId: string, clientOperationId = randomUuid()) {
    await this.call(
      token,
      "DELETE",
      path("/v1/cloud/auth/devices/{deviceId}", deviceId),
      "Could not terminate this device.",
      { clientOperationId },
    );
  }
  async terminateOtherDevices(token: string, clientOperationId = randomUuid()) {
    await this.call(token, "POST", "/v1/cloud/auth/devices/revoke-others", "Could not terminate other devices.", {
      clientOperationId,
    });
  }

  // Presence, contacts and invitations.
  async presence(token: string, state: "online" | "heartbeat" | "offline") {
    await this.request(
      `/v1/cloud/presence/${state}`,
      { method: "POST", token, keepalive: state === "offline" },
      "Could not update presence.",
    );
  }
  contactsPresence(token: string) {
    return this.call<unknown>(token, "GET", "/v1/cloud/presence/contacts", "Could not load presence.");
  }
  async contacts(token: string) {
    return list<Json>((await this.call(token, "GET", "/v1/cloud/contacts", "Could not load contacts."))?.contacts);
  }
  async sendContactRequest(token: string, peerAccountId: string, message: string) {
    const reply = await this.call(token, "POST", "/v1/cloud/contacts/requests", "Could not send contact request.", {
      peerAccountId,
      message,
    });
    return need(reply?.request as Json | undefined, EMPTY_CLOUD);
  }
  async contactRequests(token: string) {
    return list<Json>(
      (await this.call(token, "GET", "/v1/cloud/contacts/requests", "Could not load contact requests."))?.requests,
    );
  }
  async acceptContactRequest(token: string, requestId: string) {
    return need(
      await this.call(
        token,
        "POST",
        path("/v1/cloud/contacts/requests/{requestId}/accept", requestId),
        "Could not accept contact request.",
      ),
      EMPTY_CLOUD,
    );
  }
  async rejectContactRequest(token: string, requestId: string) {
    await this.call(
      token,
      "POST",
      path("/v1/cloud/contacts/requests/{requestId}/reject", requestId),
      "Could not reject contact request.",
    );
  }
  async appInvitation(token: string) {
    return (await this.call(token, "POST", "/v1/cloud/invitations/app", "Could not create invitation."))?.inviteUrl as
      | string
      | undefined;
  }
  groupInvitation(token: string, request: Json) {
    return this.call(token, "POST", "/v1/cloud/invitations/groups", "Could not create group invitation.", request);
  }
  async activeGroupInvitations(token: string, groupId: string) {
    return list<Json>(
      (
        await this.call(
          token,
          "GET",
          path("/v1/cloud/invitations/groups/active/{groupId}", groupId),
          "Could not load active group invitations.",
        )
      )?.invitations,
    );
  }
  resolveGroupInvitation(invitationToken: string) {
    return this.call(
      null,
      "GET",
      path("/v1/cloud/invitations/groups/resolve/{token}", invitationToken),
      "Could not load group invitation.",
    );
  }
  acceptGroupInvitation(token: string, invitationToken: string) {
    return this.call(
      token,
      "POST",
      path("/v1/cloud/invitations/groups/accept/{token}", invitationToken),
      "Could not join group.",
    );
  }
  async revokeGroupInvitation(token: string, invitationId: string) {
    await this.call(
      token,
      "DELETE",
      path("/v1/cloud/invitations/groups/{invitationId}", invitationId),
      "Could not revoke group invitation.",
    );
  }

  // Reliable chat (snake_case bodies).
  async chatBootstrap(token: string) {
    const reply = need(
      await this.call(token, "GET", "/v2/chat/sync/bootstrap", "Could not bootstrap reliable chat state."),
      EMPTY_SYNC,
    );
    if (reply.protocol_version !== 2)
      throw new CloudAuthError("Unsupported reliable chat protocol version.", "unknown", 200);
    return reply;
  }
  async chatSync(token: string, cursor: string, limit?: number) {
    return need(
      await this.call(
        token,
        "GET",
        `/v2/chat/sync${query({ cursor, limit })}`,
        "Could not sync reliable chat changes.",
      ),
      EMPTY_SYNC,
    );
  }
  async realtimeTicket(token: string): Promise<string> {
    const reply = await this.call(
      token,
      "POST",
      "/v2/chat/realtime/ticket",
      "Could not open reliable realtime delivery.",
    );
    return need(reply?.ticket as string | undefined, EMPTY_SYNC);
  }
  async openConversation(
    token: string,
    body: {
      client_operation_id: string;
      kind: string;
      shared_title: string | null;
      client_session_id: string | null;
      member_account_ids: string[];
    },
  ) {
    const reply = await this.call(
      token,
      "POST",
      "/v2/chat/conversations",
      "Could not open the reliable chat conversation.",
      body,
    );
    return need(reply?.conversation as Json | undefined, EMPTY_SYNC);
  }
  async syncMembers(
    token: string,
    conversationId: string,
    body: { client_operation_id: string; member_account_ids: string[]; replace: boolean },
  ) {
    const reply = await this.call(
      token,
      "PUT",
      path("/v2/chat/conversations/{conversationId}/members", conversationId),
      "Could not synchronize group membership.",
      body,
    );
    return need(reply?.conversation as Json | undefined, EMPTY_SYNC);
  }
  async sendChatMessage(
    token: string,
    conversationId: string,
    body: { client_message_id: string; kind: string; content: unknown; attachment_ids: string[] },
  ) {
    const reply = await this.call(
      token,
      "POST",
      path("/v2/chat/conversations/{conversationId}/messages", conversationId),
      "Could not send message.",
      { ...body, reply_to_message_id: null },
    );
    return need(reply?.message as Json | undefined, EMPTY_SYNC);
  }
  async chatHistory(token: string, conversationId: string, limit?: number) {
    const l = limit === undefined ? undefined : Math.min(200, limit);
    return list<Json>(
      (
        await this.call(
          token,
          "GET",
          path("/v2/chat/conversations/{conversationId}/messages", conversationId) + query({ limit: l }),
          "Could not load reliable message history.",
        )
      )?.messages,
    );
  }
  async chatBackfill(token: string, conversationId: string, beforeSequence: number, limit = 200) {
    if (!Number.isInteger(beforeSequence) || beforeSequence <= 0)
      throw new CloudAuthError("Reliable chat history cursor is invalid.", "unknown", 0);
    const l = Math.max(1, Math.min(200, Math.trunc(limit)));
    const reply = need(
      await this.call(
        token,
        "GET",
        path("/v2/chat/conversations/{conversationId}/messages", conversationId) +
          query({ limit: l, before_sequence: beforeSequence }),
        "Could not backfill reliable message history.",
      ),
      EMPTY_SYNC,
    );
    return {
      messages: list<Json>(reply.messages),
      nextBeforeSequence: (reply.next_before_sequence ?? null) as number | null,
      hasMore: reply.has_more === true,
    };
  }
  async editMessage(token: string, conversationId: string, messageId: string, expectedVersion: number, text: string) {
    return (
      await this.call(
        token,
        "PATCH",
        path("/v2/chat/conversations/{c}/messages/{m}", conversationId, messageId),
        "Could not edit message.",
        { expected_version: expectedVersion, text },
      )
    )?.message as Json | undefined;
  }
  async updateTranscription(token: string, conversationId: string, messageId: string, body: Json) {
    return (
      await this.call(
        token,
        "PUT",
        path("/v2/chat/conversations/{c}/messages/{m}/transcription", conversationId, messageId),
        "Could not update voice transcription. Refresh the message before retrying.",
        body,
      )
    )?.message as Json | undefined;
  }
  async deleteMessage(token: string, conversationId: string, messageId: string, forEveryone: boolean) {
    await this.call(
      token,
      "DELETE",
      path("/v2/chat/conversations/{c}/messages/{m}", conversationId, messageId) + query({ for_everyone: forEveryone }),
      "Could not delete message.",
    );
  }
  async reaction(token: string, conversationId: string, messageId: string, reaction: string, add: boolean) {
    return (
      await this.call(
        token,
        add ? "PUT" : "DELETE",
        path("/v2/chat/conversations/{c}/messages/{m}/reactions", conversationId, messageId),
        add ? "Could not add the reaction." : "Could not remove the reaction.",
        { reaction },
      )
    )?.message as Json | undefined;
  }
  async restoreMissingImages(token: string, conversationId: string, messageId: string, images: unknown) {
    return (
      await this.call(
        token,
        "POST",
        path("/v2/chat/conversations/{c}/messages/{m}/missing-images", conversationId, messageId),
        "Could not restore missing message images.",
        images,
      )
    )?.message as Json | undefined;
  }
  thread(token: string, conversationId: string, rootMessageId: string, afterSequence?: number) {
    return this.call(
      token,
      "GET",
      path("/v2/chat/conversations/{c}/threads/{r}", conversationId, rootMessageId) +
        query({ after_sequence: afterSequence }),
      "Could not open this discussion. Please retry.",
    );
  }
  async threadReads(token: string, conversationId: string) {
    return list<Json>(
      await this.call<unknown>(
        token,
        "GET",
        path("/v2/chat/conversations/{c}/threads/read", conversationId),
        "Could not load thread read status.",
      ),
    );
  }
  async saveThreadRead(token: string, conversationId: string, rootMessageId: string, sequence: number) {
    return need(
      await this.call(
        token,
        "PUT",
        path("/v2/chat/conversations/{c}/threads/read", conversationId),
        "Could not save thread read status.",
        { root_message_id: rootMessageId, sequence },
      ),
      "Thread read status is unavailable.",
    );
  }
  async markConversation(
    token: string,
    conversationId: string,
    mark: "read" | "delivered",
    clientOperationId: string,
    sequence: number,
  ) {
    await this.call(
      token,
      "PUT",
      path(`/v2/chat/conversations/{c}/${mark}`, conversationId),
      `Could not mark messages ${mark}.`,
      { client_operation_id: clientOperationId, sequence },
    );
  }
  async conversationPreferences(
    token: string,
    conversationId: string,
    body: { client_operation_id: string; expected_preferences_version: number | null; personal_title: string | null },
  ) {
    const reply = await this.call(
      token,
      "PUT",
      path("/v2/chat/conversations/{c}/preferences", conversationId),
      "Could not synchronize the session title.",
      body,
    );
    return need(reply?.preferences as Json | undefined, EMPTY_SYNC);
  }
  /** All pages; with `memo`, an unchanged single page is the list read last time. */
  async attention(token: string, memo?: ReplyMemo): Promise<Json[]> {
    const out: Json[] = [];
    let after: string | undefined;
    for (;;) {
      const page = list<Json>(
        await this.call<unknown>(
          token,
          "GET",
          `/v2/chat/attention${query({ after })}`,
          "Could not load unread replies.",
          undefined,
          after === undefined ? memo : undefined,
        ),
      );
      if (after === undefined && page.length < 200) return page;
      out.push(...page);
      if (page.length < 200) return out;
      after = String(page[page.length - 1].conversation_id ?? "");
      if (!after) return out;
    }
  }

  // Cloud session list, pins, forks and activity.
  async sessionVisibility(token: string, fallback = "Could not load hidden cloud chats.") {
    const reply = (await this.call(token, "GET", "/v1/cloud/sessions/visibility", fallback)) ?? {};
    const ids = (key: string) => list<string>(reply[key]);
    return {
      hiddenSessionIds: ids("hiddenSessionIds"),
      deletedSessionIds: ids("deletedSessionIds"),
      unreadSessionIds: ids("unreadSessionIds"),
      pinnedSessionIds: ids("pinnedSessionIds"),
      mutedSessionIds: ids("mutedSessionIds"),
      pinnedGroupSpaceIds: ids("pinnedGroupSpaceIds"),
    };
  }
  async sessionFlag(token: string, sessionId: string, flag: "hidden" | "pinned" | "muted" | "unread", on: boolean) {
    const texts: Record<string, [string, string]> = {
      hidden: ["Could not hide cloud chat.", "Could not unhide cloud chat."],
      pinned: ["Could not pin cloud chat.", "Could not unpin cloud chat."],
      muted: ["Could not mute cloud chat.", "Could not unmute cloud chat."],
      unread: ["Could not mark cloud chat unread.", "Could not mark cloud chat read."],
    };
    await this.call(
      token,
      on ? "PUT" : "DELETE",
      path(`/v1/cloud/sessions/{s}/${flag}`, sessionId),
      texts[flag][on ? 0 : 1],
    );
  }
  async removeCloudSession(token: string, sessionId: string) {
    await this.call(token, "DELETE", path("/v1/cloud/sessions/{s}", sessionId), "Could not remove cloud chat.");
  }
  async groupSpaceFlag(token: string, groupSpaceId: string, flag: "pinned" | "muted" | "hidden", on: boolean) {
    const texts: Record<string, [string, string]> = {
      pinned: ["Could not pin cloud group.", "Could not unpin cloud group."],
      muted: ["Could not mute cloud group.", "Could not unmute cloud group."],
      hidden: ["Could not archive cloud group.", "Could not restore cloud group."],
    };
    await this.call(
      token,
      on ? "PUT" : "DELETE",
      path(`/v1/cloud/group-spaces/{g}/${flag}`, groupSpaceId),
      texts[flag][on ? 0 : 1],
    );
  }
  async sessionPin(token: string, sessionId: string) {
    return need(
      (await this.call(token, "GET", path("/v1/cloud/sessions/{s}/pin", sessionId), "Could not load pinned message."))
        ?.pin as Json | undefined,
      EMPTY_CLOUD,
    );
  }
  async setSessionPin(token: string, sessionId: string, messageId: string | null, scope: string) {
    return need(
      (
        await this.call(
          token,
          "PUT",
          path("/v1/cloud/sessions/{s}/pin", sessionId),
          "Could not update pinned message.",
          { messageId, scope },
        )
      )?.pin as Json | undefined,
      EMPTY_CLOUD,
    );
  }
  async pinHistory(token: string, sessionId: string): Promise<Json[]> {
    const events: Json[] = [];
    let before: number | null = null;
    for (;;) {
      const reply: Json =
        (await this.call(
          token,
          "GET",
          path("/v1/cloud/sessions/{s}/pin-history", sessionId) + query({ before }),
          "Could not load pin history.",
        )) ?? {};
      events.push(...list<Json>(reply.events));
      const next = reply.nextBefore;
      if (next === null || next === undefined) return events;
      if (typeof next !== "number" || !Number.isInteger(next) || next <= 0 || (before !== null && next >= before)) {
        throw new CloudAuthError("Invalid pin history cursor.", "unknown", 200);
      }
      before = next;
    }
  }
  async sessionForks(token: string, sessionId: string) {
    return list<Json>(
      (
        await this.call(
          token,
          "GET",
          path("/v1/cloud/sessions/{s}/forks", sessionId),
          "Could not list cloud session forks.",
        )
      )?.forks,
    );
  }
  async createSessionFork(token: string, sessionId: string, forkSessionId: string, parentMessageId: string | null) {
    return need(
      (
        await this.call(
          token,
          "POST",
          path("/v1/cloud/sessions/{s}/forks", sessionId),
          "Could not create cloud session fork.",
          { forkSessionId, parentMessageId },
        )
      )?.fork as Json | undefined,
      EMPTY_CLOUD,
    );
  }
  async sessionActivity(token: string, sessionId: string) {
    const reply =
      (await this.call(
        token,
        "GET",
        `/v1/cloud/session-activity${query({ sessionId })}`,
        "Could not load session activity.",
      )) ?? {};
    return { tasks: list<Json>(reply.tasks), artifacts: list<Json>(reply.artifacts) };
  }
  async syncTaskActivity(token: string, task: Json) {
    return (await this.call(token, "POST", "/v1/cloud/session-activity/tasks", "Could not sync task activity.", task))
      ?.task as Json | undefined;
  }
  async syncArtifactActivity(token: string, artifact: Json) {
    return (
      await this.call(
        token,
        "POST",
        "/v1/cloud/session-activity/artifacts",
        "Could not sync artifact activity.",
        artifact,
      )
    )?.artifact as Json | undefined;
  }

  // Attachments, media and plan cards.
  async initiateAttachment(token: string): Promise<string> {
    return need(
      (await this.call(token, "POST", "/v1/cloud/attachments/initiate", "Could not start attachment upload."))
        ?.attachmentId as string | undefined,
      EMPTY_CLOUD,
    );
  }
  uploadAttachment(token: string, attachmentId: string, bytes: Uint8Array, contentType?: string) {
    return this.request<Json>(
      path("/v1/cloud/attachments/{a}/upload", attachmentId),
      { method: "PUT", token, rawBody: bytes, headers: contentType ? { "content-type": contentType } : {} },
      "Could not upload attachment bytes.",
    );
  }
  async setAttachmentPreview(token: string, attachmentId: string, previewUrl: string) {
    await this.call(
      token,
      "POST",
      path("/v1/cloud/attachments/{a}/preview", attachmentId),
      "Could not recover attachment preview.",
      { previewUrl },
    );
  }
  async attachmentPlayback(token: string, attachmentId: string): Promise<string> {
    const p = need(
      (
        await this.call(
          token,
          "POST",
          path("/v1/cloud/attachments/{a}/playback", attachmentId),
          "Could not prepare video playback.",
        )
      )?.playbackPath as string | undefined,
      EMPTY_CLOUD,
    );
    return new URL(p, `${this.origin}/`).toString();
  }
  async attachmentContent(token: string, attachmentId: string, preview: boolean, signal?: AbortSignal): Promise<Blob> {
    const p = path(
      preview ? "/v1/cloud/attachments/{a}/preview-content" : "/v1/cloud/attachments/{a}/content",
      attachmentId,
    );
    const fallback = preview ? "Could not download attachment preview." : "Could not download attachment.";
    const reply = await sendRaw(this.transport, p, {
      method: "GET",
      token,
      signal: signal ?? new AbortController().signal,
    });
    if (reply.status < 200 || reply.status > 299)
      throw errorFromReply(reply.status, parseBody(await reply.text()), fallback);
    return new Blob([(await reply.bytes()) as BlobPart], { type: reply.headers.get("content-type") ?? "" });
  }
  async expressiveMedia(token: string) {
    return list<Json>(
      (
        await this.call(
          token,
          "GET",
          "/v1/cloud/expressive-media",
          "Could not synchronize your saved stickers and GIFs.",
        )
      )?.items,
    );
  }
  async saveExpressiveMedia(token: string, item: Json) {
    return (
      await this.call(token, "POST", "/v1/cloud/expressive-media", "Could not synchronize this saved media.", item)
    )?.item as Json | undefined;
  }
  async deleteExpressiveMedia(token: string, itemId: string) {
    await this.call(
      token,
      "DELETE",
      path("/v1/cloud/expressive-media/{i}", itemId),
      "Could not delete this saved media.",
    );
  }
  /** Sends a change; when the card moved on meanwhile, the current card comes back in place of the change. */
  async updatePlanCard(token: string, change: Json) {
    let card: Json;
    try {
      card = need(
        await this.call(token, "POST", "/v1/cloud/plan_cards", "Could not update the plan card.", change),
        EMPTY_CLOUD,
      );
    } catch (error) {
      const eventId = change.eventId;
      if (
        !(error instanceof CloudAuthError) ||
        error.code !== "plan_card_revision_conflict" ||
        typeof eventId !== "string"
      )
        throw error;
      card = need(await this.planCard(token, eventId), EMPTY_CLOUD);
    }
    return { ...card, unresolvedFields: list(card.unresolvedFields), participants: list(card.participants) };
  }
  private planCard(token: string, eventId: string) {
    return this.call(
      token,
      "GET",
      path("/v1/cloud/plan_cards/{e}", eventId),
      "Could not refresh the plan card. Try again.",
    );
  }

  // Agent runs, subsessions and provider credentials.
  claimFallbackRun(token: string, request: Json) {
    return this.call(token, "POST", "/v1/cloud/agent-runs/claim", "Could not request Tamsu fallback.", request);
  }
  async fallbackRunForRequest(token: string, requestMessageId: string) {
    return ((
      await this.call(
        token,
        "GET",
        path("/v1/cloud/agent-runs/request/{r}", requestMessageId),
        "Could not load Tamsu fallback status.",
      )
    )?.run ?? null) as Json | null;
  }
  claimDesktopRun(token: string, request: Json) {
    return this.call<{ acquired: boolean; runId?: string; turnIdentity?: string; contextSessionId?: string }>(
      token,
      "POST",
      "/v1/cloud/agent-runs/desktop/claim",
      "Could not coordinate desktop agent execution.",
      request,
    );
  }
  desktopRunStep(token: string, runId: string, step: "renew" | "admit" | "cancel", claimId: string) {
    return this.call<{ admitted?: boolean }>(
      token,
      "POST",
      path(`/v1/cloud/agent-runs/desktop/{r}/${step}`, runId),
      "Could not coordinate desktop agent execution.",
      { claimId },
    );
  }
  async desktopRunProgress(token: string, runId: string, claimId: string, body: string, clientMessageId: string) {
    await this.call(
      token,
      "POST",
      path("/v1/cloud/agent-runs/desktop/{r}/progress", runId),
      "Could not coordinate desktop agent execution.",
      { claimId, body, clientMessageId },
    );
  }
  async desktopReady(token: string, readiness: Json) {
    await this.call(
      token,
      "POST",
      "/v1/cloud/agent-runs/desktop/ready",
      "Could not coordinate desktop agent execution.",
      readiness,
    );
  }
  agentSubsessions(token: string, parentSessionId: string, after?: string) {
    return this.call<unknown>(
      token,
      "GET",
      `/v1/cloud/agent-subsessions${query({ parentSessionId, after })}`,
      "Could not load Agent threads.",
    );
  }
  agentSubsession(token: string, sessionId: string, includeMessages: boolean) {
    return this.call(
      token,
      "GET",
      path("/v1/cloud/agent-subsessions/{s}", sessionId) + query({ includeMessages }),
      "Could not load this agent task.",
    );
  }
  stopAgentSubsession(token: string, sessionId: string, expectedStartedAtMs: number) {
    return this.call(
      token,
      "POST",
      path("/v1/cloud/agent-subsessions/{s}/stop", sessionId),
      "Could not stop this task. Try again.",
      { expectedStartedAtMs },
    );
  }
  putAgentSubsession(token: string, sessionId: string, body: Json) {
    return this.call(
      token,
      "PUT",
      path("/v1/cloud/agent-subsessions/{s}", sessionId),
      "Could not synchronize this agent task.",
      body,
    );
  }
  sendAgentSubsessionMessage(
    token: string,
    sessionId: string,
    body: { clientMessageId: string; text: string; mentions: unknown[] },
  ) {
    return this.call(
      token,
      "POST",
      path("/v1/cloud/agent-subsessions/{s}/messages", sessionId),
      "Could not send this message.",
      body,
    );
  }
  async pendingAgentSubsessionMessages(token: string, memo?: ReplyMemo) {
    return list<Json>(
      await this.call<unknown>(
        token,
        "GET",
        "/v1/cloud/agent-subsessions/pending",
        "Could not load queued task messages.",
        undefined,
        memo,
      ),
    );
  }
  async publishProviderAuthSnapshot(token: string, payload: Json) {
    await this.call(
      token,
      "POST",
      "/v1/cloud/agent-provider-auth/snapshots?intent=explicit",
      "Could not publish Cloud provider-auth snapshot.",
      payload,
    );
  }
  async currentProviderAuthSnapshot(token: string, provider?: string, authChoice?: string) {
    return ((
      await this.call(
        token,
        "GET",
        `/v1/cloud/agent-provider-auth/snapshots/current${query({ provider, authChoice })}`,
        "Could not load Cloud provider-auth snapshot.",
      )
    )?.snapshot ?? null) as Json | null;
  }
  async revokeProviderAuthSnapshot(token: string, snapshotId: string) {
    await this.call(
      token,
      "DELETE",
      `${path("/v1/cloud/agent-provider-auth/snapshots/{s}", snapshotId)}?intent=explicit`,
      "Could not revoke Cloud provider-auth snapshot.",
    );
  }

  // Cloud features whose views are built elsewhere.
  async agents(token: string) {
    return list<Json>((await this.call(token, "GET", "/v1/cloud/agents", "Could not list Agents."))?.agents);
  }
  async sharedAgents(token: string, ownerAccountIds: string[]) {
    const q = ownerAccountIds.length ? query({ ownerAccountIds: ownerAccountIds.join(",") }) : "";
    return list<Json>(
      (await this.call(token, "GET", `/v1/cloud/agents/shared${q}`, "Could not list shared Agents."))?.agents,
    );
  }
  async createAgent(token: string, definition: Json) {
    return need(
      (await this.call(token, "POST", "/v1/cloud/agents", "Could not create Agent.", definition))?.agent as
        | Json
        | undefined,
      "Agent response was invalid.",
    );
  }
  async updateAgent(token: string, agentId: string, definition: Json) {
    return (await this.call(token, "PUT", path("/v1/cloud/agents/{a}", agentId), "Could not update Agent.", definition))
      ?.agent as Json | undefined;
  }
  async archiveAgent(token: string, agentId: string) {
    return (await this.call(token, "DELETE", path("/v1/cloud/agents/{a}", agentId), "Could not archive Agent."))
      ?.agent as Json | undefined;
  }
  async scheduledTasks(token: string, p = "", method = "GET"): Promise<Json | undefined> {
    const reply = await sendRaw(this.transport, `/v1/cloud/scheduled-tasks${p}`, { method, token });
    if (reply.status === 204) return undefined;
    const body = parseBody(await reply.text()) as Json | undefined;
    if (reply.status < 200 || reply.status > 299) throw new Error(`Scheduled task request failed: ${reply.status}`);
    return body ?? undefined;
  }
  submitSupportTicket(token: string, request: Json) {
    return this.call(token, "POST", "/v1/cloud/support/tickets", "Could not submit your support request.", request);
  }
  async supportTicketBySubmission(token: string, submissionId: string) {
    try {
      return ((
        await this.call(
          token,
          "GET",
          path("/v1/cloud/support/tickets/by-submission/{s}", submissionId),
          "Could not restore the support request status.",
        )
      )?.ticket ?? null) as Json | null;
    } catch (error) {
      if (error instanceof CloudAuthError && error.status === 404) return null;
      throw error;
    }
  }
  startCall(token: string, conversationId: string, kind: string) {
    return this.call(
      token,
      "POST",
      path("/v2/chat/conversations/{c}/calls", conversationId),
      "Could not start the call.",
      { client_operation_id: randomUuid(), kind },
    );
  }
  async activeCalls(token: string) {
    return list<Json>((await this.call(token, "GET", "/v2/calls/active", "Could not check active calls."))?.calls);
  }
  callStep(token: string, callId: string, step: "join" | "invite" | "decline" | "leave" | "end") {
    const texts = {
      join: "Could not join the call.",
      invite: "Could not invite call participants.",
      decline: "Could not decline the call.",
      leave: "Could not leave the call.",
      end: "Could not end the call.",
    };
    return this.call(token, "POST", path(`/v2/calls/{c}/${step}`, callId), texts[step]);
  }
}
