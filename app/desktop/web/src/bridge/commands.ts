// The desktop commands the interface invokes, each with its argument keys in
// the order sent, and what each answers outside the desktop web view.
import { invokeDesktopCommand, isDesktopShell } from "./desktop";

const none = [] as const;
const ARGUMENTS = {
  // Shell, windows, notifications, projects and workspace files.
  desktop_open_external_url: ["url"],
  desktop_relaunch_after_update: none,
  desktop_set_window_backdrop: ["sidebarWidth", "background", "navigationWidth", "sessionBackground"],
  desktop_set_menu_bar_unread_count: ["count"],
  desktop_notification_permission_state: none,
  desktop_request_notification_permission: none,
  desktop_show_message_notification: ["request"],
  desktop_open_media_preview_window: ["requestId", "title", "payload"],
  desktop_reveal_media_preview_window: ["requestId"],
  desktop_reveal_in_finder: ["path"],
  desktop_read_workspace_text_file: ["path"],
  desktop_write_workspace_text_file: ["path", "contents"],
  desktop_project_create_from_folder: ["folderPath", "name"],
  desktop_project_create_new: ["name", "parentDir"],
  // Cloud account storage and cloud sign-in.
  cloud_session_load: none,
  cloud_session_store: ["token", "accountId", "expiresAt", "deviceId"],
  cloud_session_clear: none,
  cloud_device_identity_load: none,
  cloud_device_identity_store: ["identity"],
  cloud_device_system_metadata: none,
  cloud_secrets_storage: none,
  cloud_account_storage_activate: ["accountId"],
  cloud_oauth_loopback_prepare: none,
  cloud_oauth_loopback_wait: ["requestId", "timeoutMs"],
  // Provider sign-in and credentials.
  desktop_auth_state: none,
  desktop_start_oauth_login: ["provider", "authority"],
  desktop_auth_attempt_state: ["attemptId"],
  desktop_submit_auth_manual_input: ["attemptId", "value"],
  desktop_cancel_auth_attempt: ["attemptId"],
  desktop_logout: ["provider"],
  desktop_remove_auth_profile: ["provider", "profileId"],
  desktop_set_active_auth_choice: ["provider", "choice"],
  desktop_save_api_key: ["provider", "key"],
  desktop_set_local_provider_port: ["provider", "port", "model"],
  desktop_cloud_provider_auth_snapshot_payload: ["provider", "authChoice", "model"],
  desktop_set_auth_window_surface: ["surface", "animate"],
  // LM Studio and Ollama.
  desktop_lm_studio_environment: none,
  desktop_lm_studio_server_status: none,
  desktop_lm_studio_stop_server: none,
  desktop_lm_studio_installed_models: none,
  desktop_lm_studio_catalog_models: none,
  desktop_lm_studio_open_app: none,
  desktop_lm_studio_repair_cli_path: none,
  desktop_lm_studio_install: none,
  desktop_lm_studio_refresh_install: none,
  desktop_lm_studio_start_server: ["port"],
  desktop_lm_studio_loaded_model_ids: ["baseUrl"],
  desktop_lm_studio_get_model: ["model"],
  desktop_lm_studio_load_model: ["model"],
  desktop_lm_studio_stop_model: ["model"],
  desktop_ollama_environment: none,
  desktop_ollama_open_app: none,
  desktop_ollama_install: none,
  desktop_ollama_catalog_models: none,
  desktop_ollama_start_server: ["port"],
  desktop_ollama_catalog_variants: ["model"],
  desktop_ollama_server_status: ["baseUrl"],
  desktop_ollama_installed_models: ["baseUrl"],
  desktop_ollama_running_model_ids: ["baseUrl"],
  desktop_ollama_pull_model: ["baseUrl", "model"],
  desktop_ollama_load_model: ["baseUrl", "model"],
  desktop_ollama_stop_model: ["baseUrl", "model"],
  desktop_ollama_delete_model: ["baseUrl", "model"],
  // Chat sessions and turns.
  desktop_chat_state: ["activeSessionId"],
  desktop_chat_session_detail: ["sessionId"],
  desktop_chat_new_session: ["independent", "sourceSessionId"],
  desktop_chat_new_project_session: ["projectRoot", "title"],
  desktop_chat_prepare_draft_session: none,
  desktop_chat_update_session_config: ["sessionId", "model", "thinking"],
  desktop_chat_rename_session: ["sessionId", "name"],
  desktop_chat_archive_session: ["sessionId", "activeSessionId"],
  desktop_chat_move_session_to_project: ["sessionId", "projectRoot"],
  desktop_chat_fork_session_from_message: ["sessionId", "messageEntryId"],
  desktop_chat_start_message: [
    "sessionId",
    "text",
    "attachmentPaths",
    "route",
    "contextMessages",
    "visibleTaskRecords",
    "scheduledTaskSessionId",
    "requestMessageId",
    "executionLeaseDeadlineMs",
  ],
  desktop_chat_start_shared_message: [
    "requestId",
    "sessionId",
    "text",
    "attachmentPaths",
    "route",
    "contextMessages",
    "visibleTaskRecords",
    "scheduledTaskSessionId",
    "executionLeaseDeadlineMs",
  ],
  desktop_chat_run_skill_command: ["sessionId", "text"],
  desktop_chat_undo_edit: ["sessionId", "toolCallId"],
  desktop_chat_session_active_turn: ["sessionId"],
  desktop_chat_turn_state: ["turnId"],
  desktop_chat_renew_execution_lease: ["turnId", "deadlineMs"],
  desktop_chat_cancel_turn: ["turnId"],
  desktop_chat_active_turns: none,
  desktop_chat_subsession_ids: none,
  desktop_chat_subsession_snapshot: ["sessionId"],
  // Agent identity and agent builder.
  desktop_chat_rename_agent: ["name"],
  desktop_agent_builder_list: none,
  desktop_agent_builder_resolve: ["targetKey"],
  desktop_agent_builder_open: ["targetKey", "seed"],
  desktop_agent_builder_recover: ["targetKey", "seed"],
  desktop_agent_builder_open_session: ["targetKey", "sessionId", "seed"],
  desktop_agent_builder_retarget: ["draftId", "targetKey"],
  desktop_agent_builder_status: ["draftId"],
  desktop_agent_builder_read_file: ["draftId", "path"],
  desktop_agent_builder_write_file: ["draftId", "path", "content", "expectedFingerprint"],
  desktop_agent_builder_update_draft: ["draftId", "draft", "expectedFingerprint"],
  desktop_agent_builder_test: ["draftId", "expectedFingerprint"],
  desktop_agent_builder_mark_published: ["draftId", "expectedFingerprint"],
  desktop_agent_builder_discard: ["draftId", "expectedFingerprint"],
  desktop_agent_builder_install_skill: ["draftId", "skillName", "scope", "expectedFingerprint"],
  // Attachments and artifacts.
  desktop_chat_pick_attachment_paths: none,
  desktop_chat_store_attachment: ["name", "data"],
  desktop_chat_store_attachment_path: ["path", "name"],
  desktop_chat_read_attachment: ["path"],
  desktop_chat_download_attachment: ["path", "name"],
  desktop_save_attachment_as: ["path", "name"],
  desktop_chat_prepare_live_photos: ["paths"],
  desktop_chat_attachment_stream_start: ["name"],
  desktop_chat_attachment_stream_append: ["streamId", "data"],
  desktop_chat_attachment_stream_finish: ["streamId"],
  desktop_chat_attachment_stream_cancel: ["streamId"],
  desktop_chat_discard_attachment: ["path"],
  desktop_cloud_attachment_upload: ["requestId", "path", "contentType", "expectedAccountId"],
  desktop_cloud_attachment_cancel: ["requestId"],
  desktop_chat_cache_cloud_attachment: ["attachmentId", "name", "data"],
  desktop_chat_cache_cloud_attachment_path: ["attachmentId", "name", "path"],
  desktop_chat_cached_cloud_attachment_path: ["attachmentId", "name"],
  desktop_chat_download_cloud_attachment: ["token", "attachmentId", "name"],
  desktop_chat_artifact_preview: ["path", "baseRoot"],
  desktop_chat_artifact_directory: ["path", "baseRoot"],
  // Voice, remote images and link previews.
  desktop_voice_record_start: none,
  desktop_voice_record_sample: none,
  desktop_voice_record_stop: none,
  desktop_voice_record_cancel: none,
  desktop_voice_play: ["path"],
  desktop_voice_pause: ["path"],
  desktop_voice_stop: ["path"],
  desktop_voice_seek: ["path", "positionMs"],
  desktop_voice_trim: ["path", "startMs", "endMs"],
  desktop_voice_transcribe: ["path", "locale"],
  desktop_fetch_remote_image_data_url: ["url"],
  desktop_fetch_blob_emoji_data_url: ["url", "expectedSha256"],
  desktop_fetch_link_preview_metadata: ["url"],
  // Canonical sessions.
  desktop_canonical_adopt_cloud_profile_identity: ["request"],
  desktop_canonical_upsert_identity_fast: ["request"],
  desktop_canonical_open_or_create_session: ["request"],
  desktop_canonical_open_or_create_session_fast: ["request"],
  desktop_canonical_append_message: ["request"],
  desktop_canonical_append_message_fast: ["request"],
  desktop_canonical_upsert_message: ["request"],
  desktop_canonical_upsert_message_fast: ["request"],
  desktop_canonical_update_message_delivery: ["request"],
  desktop_canonical_rename_session: ["request"],
  desktop_canonical_update_session_metadata: ["request"],
  desktop_canonical_add_session_participants: ["request"],
  desktop_canonical_add_group_members_fast: ["request"],
  desktop_canonical_remove_session_participant: ["request"],
  desktop_canonical_set_session_participant_role: ["request"],
  desktop_canonical_mark_session_read: ["request"],
  desktop_canonical_session_state: none,
  desktop_canonical_session_catalog: none,
  desktop_canonical_list_legacy_cloud_group_title_notice_ids: none,
  desktop_canonical_session_messages: ["sessionId", "beforeSequenceNum", "limit", "timelineOrder", "beforeTimeline"],
  desktop_canonical_classify_legacy_cloud_group_title_notices: ["requests"],
  desktop_canonical_existing_message_sources: ["sources"],
  desktop_canonical_delete_cloud_message: ["cloudMessageId", "accountId"],
  desktop_canonical_prune_missing_cloud_messages: ["accountId"],
  desktop_canonical_reconcile_message_mirror: ["preferredMessageId", "duplicateMessageId"],
  // Chat-sync cache.
  desktop_chat_sync_load: ["accountId"],
  desktop_chat_sync_cursor: ["accountId"],
  desktop_chat_sync_apply: ["request"],
  desktop_chat_sync_conversations: ["accountId"],
  desktop_chat_sync_coverage: ["accountId"],
  desktop_chat_sync_unread_counts: ["accountId"],
  desktop_chat_sync_message_refs: ["accountId", "conversationIds"],
  desktop_chat_sync_messages_page: ["accountId", "conversationId", "afterSequence", "limit"],
  desktop_chat_sync_recovery_message_ids: ["accountId", "conversationId"],
  desktop_chat_sync_deleted_message_ids: ["accountId"],
  desktop_chat_sync_outbox_enqueue: ["request"],
  desktop_chat_sync_outbox_due: ["accountId"],
  desktop_chat_sync_outbox_complete: ["accountId", "operationId"],
  desktop_chat_sync_outbox_fail: ["request"],
  desktop_chat_sync_unsent_keep: ["request"],
  desktop_chat_sync_unsent_list: ["accountId"],
  desktop_chat_sync_unsent_drop: ["accountId", "operationId"],
  // Digest calendar.
  desktop_digest_calendar_access: ["request"],
  desktop_digest_calendars: none,
  desktop_digest_calendar_events: ["calendarIds", "from", "to"],
  desktop_digest_calendar_write: ["event", "deviceId", "calendarId", "deviceStartAt"],
  desktop_digest_calendar_delete: ["deviceId", "externalUid", "startAt"],
  desktop_digest_calendar_observe: none,
  desktop_digest_reminders: ["accountId", "events", "requestPermission"],
  desktop_digest_fetch_ics: ["url"],
  // Community and installed skills.
  desktop_skill_community_providers: none,
  desktop_skill_community_search: ["provider", "query"],
  desktop_skill_community_detail: ["provider", "owner", "slug", "version"],
  desktop_skill_community_install: ["provider", "owner", "slug", "version", "scope", "reviewedDigest"],
  desktop_skill_library_list: none,
  desktop_skill_library_detail: ["skillId"],
  desktop_skill_library_read_file: ["skillId", "path"],
  desktop_skill_library_write_file: ["skillId", "path", "content"],
  desktop_skill_library_set_enabled: ["name", "enabled"],
  desktop_skill_library_remove: ["skillId"],
} as const satisfies Record<string, readonly string[]>;

export type CommandName = keyof typeof ARGUMENTS;
export type CommandArgs<N extends CommandName> = { [K in (typeof ARGUMENTS)[N][number]]?: unknown };

// Keys sent only when the caller gives them (a timeline cursor, a known account).
const SENT_WHEN_GIVEN = new Set([
  "timelineOrder",
  "beforeTimeline",
  "accountId:desktop_canonical_delete_cloud_message",
]);

const NULL_OUTSIDE = new Set<CommandName>([
  "cloud_secrets_storage",
  "desktop_chat_state",
  "desktop_chat_session_detail",
  "desktop_chat_rename_agent",
  "desktop_auth_state",
  "desktop_cloud_provider_auth_snapshot_payload",
  "desktop_canonical_session_state",
  "desktop_canonical_session_catalog",
  "desktop_canonical_session_messages",
  "desktop_agent_builder_open",
  "desktop_agent_builder_resolve",
  "desktop_agent_builder_open_session",
  "desktop_agent_builder_recover",
  "cloud_oauth_loopback_prepare",
  "desktop_chat_sync_load",
  "desktop_chat_sync_cursor",
  "desktop_chat_sync_messages_page",
  "desktop_chat_sync_recovery_message_ids",
  "desktop_chat_sync_apply",
]);
const EMPTY_LIST_OUTSIDE = new Set<CommandName>([
  "desktop_skill_library_list",
  "desktop_skill_community_search",
  "desktop_agent_builder_list",
  "desktop_chat_pick_attachment_paths",
  "desktop_chat_sync_coverage",
  "desktop_chat_sync_conversations",
  "desktop_chat_sync_unread_counts",
  "desktop_chat_sync_message_refs",
  "desktop_chat_sync_deleted_message_ids",
  "desktop_chat_sync_outbox_due",
  "desktop_chat_sync_unsent_list",
  "desktop_canonical_existing_message_sources",
  "desktop_canonical_delete_cloud_message",
  "desktop_canonical_prune_missing_cloud_messages",
]);
const NOTHING_OUTSIDE = new Set<CommandName>([
  "desktop_chat_sync_outbox_enqueue",
  "desktop_chat_sync_outbox_complete",
  "desktop_chat_sync_outbox_fail",
  "desktop_chat_sync_unsent_keep",
  "desktop_chat_sync_unsent_drop",
  "desktop_set_auth_window_surface",
]);

function outsideAnswer(name: CommandName, args: Record<string, unknown>): { answered: boolean; value?: unknown } {
  if (NULL_OUTSIDE.has(name)) return { answered: true, value: null };
  if (EMPTY_LIST_OUTSIDE.has(name)) return { answered: true, value: [] };
  if (NOTHING_OUTSIDE.has(name)) return { answered: true, value: undefined };
  switch (name) {
    case "desktop_skill_community_providers":
      return { answered: true, value: ["clawhub"] };
    case "cloud_account_storage_activate":
      return { answered: true, value: { accountId: args.accountId, storageRoot: "", requiresReload: false } };
    case "desktop_open_external_url":
      if (typeof window !== "undefined") window.open(String(args.url ?? ""), "_blank", "noopener,noreferrer");
      return { answered: true, value: undefined };
    case "desktop_digest_calendar_access":
    case "desktop_digest_reminders":
      return { answered: true, value: "unavailable" };
    case "desktop_digest_calendars":
      throw new Error("Device calendar access is available in the desktop app. You can import ICS here.");
    default:
      return { answered: false };
  }
}

// The argument object as sent: the command's keys in their order, a missing
// optional value as null; commands without arguments get no object.
export function commandArguments<N extends CommandName>(
  name: N,
  args: CommandArgs<N> = {},
): Record<string, unknown> | undefined {
  const keys = ARGUMENTS[name] as readonly string[];
  if (keys.length === 0) return undefined;
  const given = args as Record<string, unknown>;
  const out: Record<string, unknown> = {};
  for (const key of keys) {
    const optionalOnly = SENT_WHEN_GIVEN.has(key) || SENT_WHEN_GIVEN.has(`${key}:${name}`);
    if (given[key] === undefined) {
      if (!optionalOnly) out[key] = null;
    } else {
      out[key] = given[key];
    }
  }
  return out;
}

export function desktopCommand<T = unknown, N extends CommandName = CommandName>(
  name: N,
  args: CommandArgs<N> = {},
): Promise<T> {
  if (!isDesktopShell()) return outsideCommand<T, N>(name, args);
  return sentCommand<T, N>(name, args);
}

async function outsideCommand<T, N extends CommandName>(name: N, args: CommandArgs<N>): Promise<T> {
  const outside = outsideAnswer(name, args as Record<string, unknown>);
  if (outside.answered) return outside.value as T;
  return sentCommand<T, N>(name, args);
}

// In the desktop the answer is the shared call's own promise (the polls send a few commands a second).
function sentCommand<T, N extends CommandName>(name: N, args: CommandArgs<N>): Promise<T> {
  const sent = commandArguments(name, args);
  const answer = invokeDesktopCommand<T>(name, sent);
  if (name !== "desktop_chat_sync_apply") return answer;
  return answer.then((value) => {
    raiseLocalStateChanged(sent?.request, value);
    return value;
  });
}

function raiseLocalStateChanged(request: unknown, result: unknown) {
  const r = (request ?? {}) as Record<string, unknown>;
  const heads = (result as { changedConversationHeads?: unknown[] } | null)?.changedConversationHeads;
  const nonEmpty = (v: unknown) => Array.isArray(v) && v.length > 0;
  if (
    r.bootstrap === true ||
    nonEmpty(r.conversations) ||
    nonEmpty(r.messages) ||
    nonEmpty(r.events) ||
    nonEmpty(heads)
  ) {
    window.dispatchEvent(
      new CustomEvent("tamsu.chat-sync.local-state-changed", { detail: { accountId: r.accountId } }),
    );
  }
}

// Wrappers with rules of their own. Those taking `invoke` run through the caller's bridge port.
type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;

/** One page of a session's stored messages: older than the cursor, 100 unless asked otherwise. */
export async function canonicalSessionMessages<T extends object = Record<string, unknown>>(
  sessionId: string,
  options: { beforeSequenceNum?: number | null; limit?: number; before?: unknown; timeline?: boolean } = {},
  invoke: Invoke = desktopCommand as never,
): Promise<T | null> {
  const args: Record<string, unknown> = {
    sessionId,
    beforeSequenceNum: options.beforeSequenceNum ?? null,
    limit: options.limit ?? 100,
  };
  if (options.timeline) {
    args.timelineOrder = true;
    args.beforeTimeline = options.before ?? null;
  }
  const result = (await invoke("desktop_canonical_session_messages", args)) as T | null;
  return options.timeline && result ? { ...result, timelineOrder: true } : result;
}

export function oauthLoopbackWait(requestId: string, timeoutMs = 180000) {
  return desktopCommand<string>("cloud_oauth_loopback_wait", { requestId, timeoutMs });
}

const SLICE = 1048576;
const LEGACY_TITLE_SLICE = 500;

// A picked file stored in slices of 1 MiB; any failure cancels the stream.
/**
 * Bytes as the number list the back end's commands take. A filled list of the right length: engines copy
 * a typed array element by element in `Array.from`, several times slower for a slice of a megabyte.
 */
export function byteList(bytes: Uint8Array): number[] {
  const out = new Array<number>(bytes.length);
  for (let at = 0; at < bytes.length; at += 1) out[at] = bytes[at];
  return out;
}

/** Hands a file to the back end in slices (1 MiB unless given); a failure cancels the stream. */
export async function streamAttachment<T = unknown>(
  name: string,
  bytes: Uint8Array,
  invoke: Invoke = desktopCommand as never,
  slice = SLICE,
): Promise<T> {
  const streamId = (await invoke("desktop_chat_attachment_stream_start", { name: name || "attachment.bin" })) as string;
  try {
    for (let at = 0; at < bytes.length; at += slice) {
      await invoke("desktop_chat_attachment_stream_append", {
        streamId,
        data: byteList(bytes.subarray(at, at + slice)),
      });
    }
    return (await invoke("desktop_chat_attachment_stream_finish", { streamId })) as T;
  } catch (error) {
    await invoke("desktop_chat_attachment_stream_cancel", { streamId }).catch(() => {});
    throw error;
  }
}

/** Classifies stored group-title notices in slices of at most 500, yielding each slice's answer as it comes. */
export async function* classifyLegacyTitleNotices<T = unknown>(
  requests: readonly unknown[],
  invoke: Invoke = desktopCommand as never,
): AsyncGenerator<T | null> {
  for (let at = 0; at < requests.length; at += LEGACY_TITLE_SLICE) {
    yield (await invoke("desktop_canonical_classify_legacy_cloud_group_title_notices", {
      requests: requests.slice(at, at + LEGACY_TITLE_SLICE),
    })) as T | null;
  }
}

// Transcribes with up to 8 locales in turn: the asked one (else the
// browser's), then Chinese and English; a missing permission stops at once.
export function transcriptionLocales(requested: string | null | undefined, preferred: readonly string[]): string[] {
  const first = requested?.trim() ? [requested] : [...preferred];
  const out: string[] = [];
  for (const raw of [...first, "zh-CN", "zh-TW", "zh-HK", "en-US"]) {
    const locale = raw.trim();
    if (locale && !out.includes(locale)) out.push(locale);
  }
  return out.slice(0, 8);
}

export async function transcribeVoice(
  path: string,
  locale?: string | null,
): Promise<{ transcript: string; locale: string }> {
  const preferred = typeof navigator !== "undefined" ? (navigator.languages ?? []) : [];
  let last: unknown = null;
  for (const candidate of transcriptionLocales(locale, preferred)) {
    try {
      const text = await desktopCommand<string>("desktop_voice_transcribe", { path, locale: candidate });
      if (typeof text === "string" && text.trim()) return { transcript: text, locale: candidate };
      last = new Error("No recognizable speech was found.");
    } catch (error) {
      last = error;
      if (error instanceof Error && error.message.includes("Allow Tamsu")) break;
    }
  }
  throw last ?? new Error("No speech detected.");
}
