/*
 * Acts as the contract between the page, which sends a command by name, and the backend areas that
 * supply the bodies. Each row ties one name to a mode and an owner, and `command_index` turns a
 * name into its row position. At start-up CommandRegistry checks each registration against the row
 * and throws CommandTableError on a mismatch. Afterwards CommandDispatcher takes requests on the
 * main thread, where a name with no row counts as not found and a row with no body is answered as
 * unavailable. Adding a command therefore takes a row, a matching kCommandCount and a registration
 * by the same owner in the same mode.
 */
#pragma once
// The desktop's command table: every name the web interface may invoke, how
// it runs (on the asynchronous runtime or at once on the main thread) and
// which area owns its body. The table is fixed at build time; owners register
// bodies against it (dispatcher.hpp), and the lookup allocates nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tamsu::desktop::shell {

// The mode decides which kind of body a name accepts: Sync goes with `add_sync`, Async with
// `add_async` or `add_async_text`. A registration through the wrong call throws CommandTableError,
// so changing a row's mode means changing its registration as well.
enum class CommandMode : std::uint8_t {
  // The body is a coroutine on a multi-threaded executor, so it may run beside other commands and
  // off the main thread. A step that needs the main thread goes through `run_on_main`, which
  // yields nothing if the main loop ended before running it. The value the coroutine returns, or
  // an exception that escapes it, becomes the reply.
  Async,  // a task on the asynchronous runtime
  // The main thread is held until the body returns, so long work here delays everything else on
  // that thread. The CommandCall is gone once the body returns; a body that answers later has to
  // move the reply, and whatever it needs from the arguments, into that later work.
  Sync,   // run by the dispatcher on the main thread; its reply may come later
};

// The area whose code holds a command's body.
enum class CommandOwner : std::uint8_t {
  // Holds the first two rows, positions 0 and 1, both synchronous. It is also the enumerator with
  // value zero, so a value-initialised CommandSpec would carry this owner together with the Async
  // mode.
  Opener,             // links and files opened outside the program
  // Its commands are the ones whose names begin with "cloud_" and lack the "desktop_" prefix. Ten
  // of the twelve are synchronous; the two loopback commands, prepare and wait, are asynchronous,
  // so waiting for a sign-in does not hold up the main thread.
  CloudAccount,       // stored cloud session, device identity, sign-in listener, account storage
  // Mixes both modes: setting the backdrop and opening the media preview are asynchronous, while
  // revealing the preview and relaunching after an update run directly on the main thread. Opening
  // and revealing are two separate commands, so each needs its own registration.
  Windows,            // window lifecycle, backdrop, media preview window
  // Owns a single row, the unread count, which runs synchronously on the main thread.
  MenuBar,            // the status item
  // All three rows are asynchronous, including the plain query of the permission state, so a
  // caller gets that answer through a task and not from the main thread directly.
  Notifications,      // message notifications
  // Covers reading and saving the settings and two ways to create a project, anew or from a
  // folder. All four are synchronous. Moving a chat session into a project is not among them; that
  // row belongs to ChatEngine.
  Projects,           // project folders and their settings
  // All three rows are synchronous, the text file read and write included, so the time their
  // bodies take before returning is spent on the main thread.
  Workspace,          // workspace status and files
  // Owns one synchronous row, "desktop_transcript_trace", at position 29.
  Trace,              // transcript geometry trace
  // The names start with "desktop_chat_sync_", which shares the "desktop_chat_" prefix with
  // commands of ChatEngine, Attachments and AgentBuilder. The owner can't be worked out from a
  // prefix, so read it from the row. All seventeen rows are asynchronous.
  ChatSync,           // canonical store's chat-sync cache
  // All 28 rows are asynchronous. Several operations come as a pair, such as
  // "desktop_canonical_upsert_message" and the same name ending in "_fast". Names are compared
  // whole, so the two are separate commands with a body each, and registering one does not make
  // the other available.
  CanonicalSessions,  // canonical session commands
  // The largest group, with 40 rows, nine of them synchronous. Mode does not follow the name:
  // "desktop_ollama_environment" is Sync while "desktop_lm_studio_environment" is Async, so look
  // at the row before copying a registration from a similar command.
  LocalModels,        // provider sign-in and local model servers
  // Recording and playback differ in mode: the four "desktop_voice_record_" commands run on the
  // main thread, while play, pause, seek, stop and the playback sample are tasks on the runtime.
  // State used by both groups is thus reached from different threads.
  Media,              // voice, remote images, link previews
  // The four "desktop_chat_attachment_stream_" commands and the discard are synchronous, the other
  // fifteen asynchronous. Since synchronous bodies start one after another on the main thread, the
  // stream's start, append and finish bodies begin in the order they were dispatched, which tasks
  // on a multi-threaded runtime would not promise.
  Attachments,        // attachments and artifacts
  // All 24 rows are asynchronous, so a request to cancel a turn can be dispatched while the task
  // of an earlier command is still unfinished. "desktop_shape_agent_draft" belongs here and not to
  // AgentBuilder, despite its name.
  ChatEngine,         // chat turns and sessions
  // Includes "desktop_chat_rename_agent", whose prefix suggests ChatEngine. Registering that name
  // with ChatEngine as owner would throw CommandTableError, because the owner passed in has to
  // equal the one in the row.
  AgentBuilder,       // agent builder workspace
  // Ends the table at positions 188 to 205. Among its eighteen rows only
  // "desktop_skill_community_providers" is synchronous. Running a skill command inside a chat is a
  // ChatEngine row, not one of these.
  DigestAndSkills,    // digest calendar and community skills
};

// Gives the owner as text. The result is a view that owns no characters, so whatever it points at
// has to outlive the caller's use of it.
std::string_view owner_name(CommandOwner owner);

// The rows fill this aggregate by position, so the order of the members is part of the table's
// format. Mode and owner are distinct scoped enums, so swapping them in a row fails to compile
// instead of giving a wrong entry. The members must stay usable in constant expressions, because
// the table is constexpr.
struct CommandSpec {
  // Views a string literal, which lives as long as the program, so a view of it can be kept by a
  // task that outlives the request text. Names have to be unique: `command_index` returns one
  // position, so of two rows with the same name one could never be reached. Case counts too, so
  // "Desktop_logout" does not find "desktop_logout".
  std::string_view name;
  // Compared at registration. For example, "desktop_logout" is Sync here, so `add_sync` accepts a
  // body for it and `add_async` throws.
  CommandMode mode;
  // Checked when a body is registered and not supplied by a request: `dispatch` takes a name,
  // arguments, a window label and a reply, but no owner. Handing a command to another area means
  // changing this value and the owner passed at registration together.
  CommandOwner owner;
};

// Sizes both this table and the registry's array of bodies. By owner, in enumerator order, the
// rows add up as 2+12+4+1+3+4+3+1+17+28+40+14+20+24+15+18 = 206. A row added without raising the
// number fails to compile, as the array gets too many initialisers. A row removed without lowering
// it still compiles and leaves a value-initialised last row with an empty name, so change both
// together.
inline constexpr std::size_t kCommandCount = 206;

// In the order the owners list them; `command_index` finds a name.
inline constexpr std::array<CommandSpec, kCommandCount> kCommandTable{{
    {"desktop_open_external_url", CommandMode::Sync, CommandOwner::Opener},
    {"desktop_reveal_in_finder", CommandMode::Sync, CommandOwner::Opener},
    {"cloud_session_load", CommandMode::Sync, CommandOwner::CloudAccount},
    {"cloud_session_store", CommandMode::Sync, CommandOwner::CloudAccount},
    {"cloud_session_clear", CommandMode::Sync, CommandOwner::CloudAccount},
    {"cloud_secrets_storage", CommandMode::Sync, CommandOwner::CloudAccount},
    {"cloud_device_identity_load", CommandMode::Sync, CommandOwner::CloudAccount},
    {"cloud_device_identity_store", CommandMode::Sync, CommandOwner::CloudAccount},
    {"cloud_device_system_metadata", CommandMode::Sync, CommandOwner::CloudAccount},
    {"cloud_oauth_loopback_prepare", CommandMode::Async, CommandOwner::CloudAccount},
    {"cloud_oauth_loopback_wait", CommandMode::Async, CommandOwner::CloudAccount},
    {"cloud_account_storage_root", CommandMode::Sync, CommandOwner::CloudAccount},
    {"cloud_account_storage_activate", CommandMode::Sync, CommandOwner::CloudAccount},
    {"cloud_account_storage_current", CommandMode::Sync, CommandOwner::CloudAccount},
    {"desktop_relaunch_after_update", CommandMode::Sync, CommandOwner::Windows},
    {"desktop_set_window_backdrop", CommandMode::Async, CommandOwner::Windows},
    {"desktop_open_media_preview_window", CommandMode::Async, CommandOwner::Windows},
    {"desktop_reveal_media_preview_window", CommandMode::Sync, CommandOwner::Windows},
    {"desktop_set_menu_bar_unread_count", CommandMode::Sync, CommandOwner::MenuBar},
    {"desktop_show_message_notification", CommandMode::Async, CommandOwner::Notifications},
    {"desktop_request_notification_permission", CommandMode::Async, CommandOwner::Notifications},
    {"desktop_notification_permission_state", CommandMode::Async, CommandOwner::Notifications},
    {"desktop_project_settings", CommandMode::Sync, CommandOwner::Projects},
    {"desktop_save_project_settings", CommandMode::Sync, CommandOwner::Projects},
    {"desktop_project_create_new", CommandMode::Sync, CommandOwner::Projects},
    {"desktop_project_create_from_folder", CommandMode::Sync, CommandOwner::Projects},
    {"desktop_workspace_status", CommandMode::Sync, CommandOwner::Workspace},
    {"desktop_read_workspace_text_file", CommandMode::Sync, CommandOwner::Workspace},
    {"desktop_write_workspace_text_file", CommandMode::Sync, CommandOwner::Workspace},
    {"desktop_transcript_trace", CommandMode::Sync, CommandOwner::Trace},
    {"desktop_chat_sync_apply", CommandMode::Async, CommandOwner::ChatSync},
    {"desktop_chat_sync_conversations", CommandMode::Async, CommandOwner::ChatSync},
    {"desktop_chat_sync_coverage", CommandMode::Async, CommandOwner::ChatSync},
    {"desktop_chat_sync_cursor", CommandMode::Async, CommandOwner::ChatSync},
    {"desktop_chat_sync_deleted_message_ids", CommandMode::Async, CommandOwner::ChatSync},
    {"desktop_chat_sync_load", CommandMode::Async, CommandOwner::ChatSync},
    {"desktop_chat_sync_message_refs", CommandMode::Async, CommandOwner::ChatSync},
    {"desktop_chat_sync_messages_page", CommandMode::Async, CommandOwner::ChatSync},
    {"desktop_chat_sync_outbox_complete", CommandMode::Async, CommandOwner::ChatSync},
    {"desktop_chat_sync_outbox_due", CommandMode::Async, CommandOwner::ChatSync},
    {"desktop_chat_sync_outbox_enqueue", CommandMode::Async, CommandOwner::ChatSync},
    {"desktop_chat_sync_outbox_fail", CommandMode::Async, CommandOwner::ChatSync},
    {"desktop_chat_sync_recovery_message_ids", CommandMode::Async, CommandOwner::ChatSync},
    {"desktop_chat_sync_unread_counts", CommandMode::Async, CommandOwner::ChatSync},
    {"desktop_chat_sync_unsent_drop", CommandMode::Async, CommandOwner::ChatSync},
    {"desktop_chat_sync_unsent_keep", CommandMode::Async, CommandOwner::ChatSync},
    {"desktop_chat_sync_unsent_list", CommandMode::Async, CommandOwner::ChatSync},
    {"desktop_canonical_add_group_members_fast", CommandMode::Async, CommandOwner::CanonicalSessions},
    {"desktop_canonical_add_session_participants", CommandMode::Async, CommandOwner::CanonicalSessions},
    {"desktop_canonical_adopt_cloud_profile_identity", CommandMode::Async, CommandOwner::CanonicalSessions},
    {"desktop_canonical_append_message", CommandMode::Async, CommandOwner::CanonicalSessions},
    {"desktop_canonical_append_message_fast", CommandMode::Async, CommandOwner::CanonicalSessions},
    {"desktop_canonical_classify_legacy_cloud_group_title_notices", CommandMode::Async,
     CommandOwner::CanonicalSessions},
    {"desktop_canonical_create_delegated_exchange", CommandMode::Async, CommandOwner::CanonicalSessions},
    {"desktop_canonical_delete_cloud_message", CommandMode::Async, CommandOwner::CanonicalSessions},
    {"desktop_canonical_existing_message_sources", CommandMode::Async, CommandOwner::CanonicalSessions},
    {"desktop_canonical_list_legacy_cloud_group_title_notice_ids", CommandMode::Async, CommandOwner::CanonicalSessions},
    {"desktop_canonical_mark_session_read", CommandMode::Async, CommandOwner::CanonicalSessions},
    {"desktop_canonical_open_or_create_session", CommandMode::Async, CommandOwner::CanonicalSessions},
    {"desktop_canonical_open_or_create_session_fast", CommandMode::Async, CommandOwner::CanonicalSessions},
    {"desktop_canonical_prune_missing_cloud_messages", CommandMode::Async, CommandOwner::CanonicalSessions},
    {"desktop_canonical_reconcile_message_mirror", CommandMode::Async, CommandOwner::CanonicalSessions},
    {"desktop_canonical_remove_session_participant", CommandMode::Async, CommandOwner::CanonicalSessions},
    {"desktop_canonical_rename_session", CommandMode::Async, CommandOwner::CanonicalSessions},
    {"desktop_canonical_session_catalog", CommandMode::Async, CommandOwner::CanonicalSessions},
    {"desktop_canonical_session_messages", CommandMode::Async, CommandOwner::CanonicalSessions},
    {"desktop_canonical_session_state", CommandMode::Async, CommandOwner::CanonicalSessions},
    {"desktop_canonical_set_session_participant_role", CommandMode::Async, CommandOwner::CanonicalSessions},
    {"desktop_canonical_update_message_delivery", CommandMode::Async, CommandOwner::CanonicalSessions},
    {"desktop_canonical_update_presence", CommandMode::Async, CommandOwner::CanonicalSessions},
    {"desktop_canonical_update_session_metadata", CommandMode::Async, CommandOwner::CanonicalSessions},
    {"desktop_canonical_upsert_identity", CommandMode::Async, CommandOwner::CanonicalSessions},
    {"desktop_canonical_upsert_identity_fast", CommandMode::Async, CommandOwner::CanonicalSessions},
    {"desktop_canonical_upsert_message", CommandMode::Async, CommandOwner::CanonicalSessions},
    {"desktop_canonical_upsert_message_fast", CommandMode::Async, CommandOwner::CanonicalSessions},
    {"desktop_auth_attempt_state", CommandMode::Async, CommandOwner::LocalModels},
    {"desktop_auth_state", CommandMode::Sync, CommandOwner::LocalModels},
    {"desktop_cancel_auth_attempt", CommandMode::Async, CommandOwner::LocalModels},
    {"desktop_cloud_provider_auth_snapshot_payload", CommandMode::Sync, CommandOwner::LocalModels},
    {"desktop_lm_studio_catalog_models", CommandMode::Async, CommandOwner::LocalModels},
    {"desktop_lm_studio_environment", CommandMode::Async, CommandOwner::LocalModels},
    {"desktop_lm_studio_get_model", CommandMode::Async, CommandOwner::LocalModels},
    {"desktop_lm_studio_install", CommandMode::Async, CommandOwner::LocalModels},
    {"desktop_lm_studio_installed_models", CommandMode::Async, CommandOwner::LocalModels},
    {"desktop_lm_studio_load_model", CommandMode::Async, CommandOwner::LocalModels},
    {"desktop_lm_studio_loaded_model_ids", CommandMode::Async, CommandOwner::LocalModels},
    {"desktop_lm_studio_open_app", CommandMode::Async, CommandOwner::LocalModels},
    {"desktop_lm_studio_refresh_install", CommandMode::Async, CommandOwner::LocalModels},
    {"desktop_lm_studio_repair_cli_path", CommandMode::Async, CommandOwner::LocalModels},
    {"desktop_lm_studio_server_status", CommandMode::Async, CommandOwner::LocalModels},
    {"desktop_lm_studio_start_server", CommandMode::Async, CommandOwner::LocalModels},
    {"desktop_lm_studio_stop_model", CommandMode::Async, CommandOwner::LocalModels},
    {"desktop_lm_studio_stop_server", CommandMode::Async, CommandOwner::LocalModels},
    {"desktop_logout", CommandMode::Sync, CommandOwner::LocalModels},
    {"desktop_ollama_catalog_models", CommandMode::Async, CommandOwner::LocalModels},
    {"desktop_ollama_catalog_variants", CommandMode::Async, CommandOwner::LocalModels},
    {"desktop_ollama_delete_model", CommandMode::Async, CommandOwner::LocalModels},
    {"desktop_ollama_environment", CommandMode::Sync, CommandOwner::LocalModels},
    {"desktop_ollama_install", CommandMode::Async, CommandOwner::LocalModels},
    {"desktop_ollama_installed_models", CommandMode::Async, CommandOwner::LocalModels},
    {"desktop_ollama_load_model", CommandMode::Async, CommandOwner::LocalModels},
    {"desktop_ollama_open_app", CommandMode::Async, CommandOwner::LocalModels},
    {"desktop_ollama_pull_model", CommandMode::Async, CommandOwner::LocalModels},
    {"desktop_ollama_running_model_ids", CommandMode::Async, CommandOwner::LocalModels},
    {"desktop_ollama_server_status", CommandMode::Async, CommandOwner::LocalModels},
    {"desktop_ollama_start_server", CommandMode::Async, CommandOwner::LocalModels},
    {"desktop_ollama_stop_model", CommandMode::Async, CommandOwner::LocalModels},
    {"desktop_remove_auth_profile", CommandMode::Sync, CommandOwner::LocalModels},
    {"desktop_save_api_key", CommandMode::Sync, CommandOwner::LocalModels},
    {"desktop_set_active_auth_choice", CommandMode::Sync, CommandOwner::LocalModels},
    {"desktop_set_active_auth_profile", CommandMode::Sync, CommandOwner::LocalModels},
    {"desktop_set_auth_window_surface", CommandMode::Async, CommandOwner::LocalModels},
    {"desktop_set_local_provider_port", CommandMode::Sync, CommandOwner::LocalModels},
    {"desktop_start_oauth_login", CommandMode::Async, CommandOwner::LocalModels},
    {"desktop_submit_auth_manual_input", CommandMode::Async, CommandOwner::LocalModels},
    {"desktop_fetch_blob_emoji_data_url", CommandMode::Async, CommandOwner::Media},
    {"desktop_fetch_link_preview_metadata", CommandMode::Async, CommandOwner::Media},
    {"desktop_fetch_remote_image_data_url", CommandMode::Async, CommandOwner::Media},
    {"desktop_voice_pause", CommandMode::Async, CommandOwner::Media},
    {"desktop_voice_play", CommandMode::Async, CommandOwner::Media},
    {"desktop_voice_playback_sample", CommandMode::Async, CommandOwner::Media},
    {"desktop_voice_record_cancel", CommandMode::Sync, CommandOwner::Media},
    {"desktop_voice_record_sample", CommandMode::Sync, CommandOwner::Media},
    {"desktop_voice_record_start", CommandMode::Sync, CommandOwner::Media},
    {"desktop_voice_record_stop", CommandMode::Sync, CommandOwner::Media},
    {"desktop_voice_seek", CommandMode::Async, CommandOwner::Media},
    {"desktop_voice_stop", CommandMode::Async, CommandOwner::Media},
    {"desktop_voice_transcribe", CommandMode::Async, CommandOwner::Media},
    {"desktop_voice_trim", CommandMode::Async, CommandOwner::Media},
    {"desktop_chat_artifact_directory", CommandMode::Async, CommandOwner::Attachments},
    {"desktop_chat_artifact_preview", CommandMode::Async, CommandOwner::Attachments},
    {"desktop_chat_attachment_stream_append", CommandMode::Sync, CommandOwner::Attachments},
    {"desktop_chat_attachment_stream_cancel", CommandMode::Sync, CommandOwner::Attachments},
    {"desktop_chat_attachment_stream_finish", CommandMode::Sync, CommandOwner::Attachments},
    {"desktop_chat_attachment_stream_start", CommandMode::Sync, CommandOwner::Attachments},
    {"desktop_chat_cache_cloud_attachment", CommandMode::Async, CommandOwner::Attachments},
    {"desktop_chat_cache_cloud_attachment_path", CommandMode::Async, CommandOwner::Attachments},
    {"desktop_chat_cached_cloud_attachment_path", CommandMode::Async, CommandOwner::Attachments},
    {"desktop_chat_discard_attachment", CommandMode::Sync, CommandOwner::Attachments},
    {"desktop_chat_download_attachment", CommandMode::Async, CommandOwner::Attachments},
    {"desktop_chat_download_cloud_attachment", CommandMode::Async, CommandOwner::Attachments},
    {"desktop_chat_pick_attachment_paths", CommandMode::Async, CommandOwner::Attachments},
    {"desktop_chat_prepare_live_photos", CommandMode::Async, CommandOwner::Attachments},
    {"desktop_chat_read_attachment", CommandMode::Async, CommandOwner::Attachments},
    {"desktop_chat_store_attachment", CommandMode::Async, CommandOwner::Attachments},
    {"desktop_chat_store_attachment_path", CommandMode::Async, CommandOwner::Attachments},
    {"desktop_cloud_attachment_cancel", CommandMode::Async, CommandOwner::Attachments},
    {"desktop_cloud_attachment_upload", CommandMode::Async, CommandOwner::Attachments},
    {"desktop_save_attachment_as", CommandMode::Async, CommandOwner::Attachments},
    {"desktop_chat_active_turns", CommandMode::Async, CommandOwner::ChatEngine},
    {"desktop_chat_archive_session", CommandMode::Async, CommandOwner::ChatEngine},
    {"desktop_chat_cancel_turn", CommandMode::Async, CommandOwner::ChatEngine},
    {"desktop_chat_delete_session_forever", CommandMode::Async, CommandOwner::ChatEngine},
    {"desktop_chat_fork_session_from_message", CommandMode::Async, CommandOwner::ChatEngine},
    {"desktop_chat_move_session_to_project", CommandMode::Async, CommandOwner::ChatEngine},
    {"desktop_chat_new_project_session", CommandMode::Async, CommandOwner::ChatEngine},
    {"desktop_chat_new_session", CommandMode::Async, CommandOwner::ChatEngine},
    {"desktop_chat_prepare_draft_session", CommandMode::Async, CommandOwner::ChatEngine},
    {"desktop_chat_rename_session", CommandMode::Async, CommandOwner::ChatEngine},
    {"desktop_chat_renew_execution_lease", CommandMode::Async, CommandOwner::ChatEngine},
    {"desktop_chat_run_skill_command", CommandMode::Async, CommandOwner::ChatEngine},
    {"desktop_chat_send_message", CommandMode::Async, CommandOwner::ChatEngine},
    {"desktop_chat_session_active_turn", CommandMode::Async, CommandOwner::ChatEngine},
    {"desktop_chat_session_detail", CommandMode::Async, CommandOwner::ChatEngine},
    {"desktop_chat_start_message", CommandMode::Async, CommandOwner::ChatEngine},
    {"desktop_chat_start_shared_message", CommandMode::Async, CommandOwner::ChatEngine},
    {"desktop_chat_state", CommandMode::Async, CommandOwner::ChatEngine},
    {"desktop_chat_undo_edit", CommandMode::Async, CommandOwner::ChatEngine},
    {"desktop_chat_subsession_ids", CommandMode::Async, CommandOwner::ChatEngine},
    {"desktop_chat_subsession_snapshot", CommandMode::Async, CommandOwner::ChatEngine},
    {"desktop_chat_turn_state", CommandMode::Async, CommandOwner::ChatEngine},
    {"desktop_chat_update_session_config", CommandMode::Async, CommandOwner::ChatEngine},
    {"desktop_shape_agent_draft", CommandMode::Async, CommandOwner::ChatEngine},
    {"desktop_agent_builder_discard", CommandMode::Async, CommandOwner::AgentBuilder},
    {"desktop_agent_builder_install_skill", CommandMode::Async, CommandOwner::AgentBuilder},
    {"desktop_agent_builder_list", CommandMode::Async, CommandOwner::AgentBuilder},
    {"desktop_agent_builder_mark_published", CommandMode::Async, CommandOwner::AgentBuilder},
    {"desktop_agent_builder_open", CommandMode::Async, CommandOwner::AgentBuilder},
    {"desktop_agent_builder_open_session", CommandMode::Async, CommandOwner::AgentBuilder},
    {"desktop_agent_builder_read_file", CommandMode::Async, CommandOwner::AgentBuilder},
    {"desktop_agent_builder_recover", CommandMode::Async, CommandOwner::AgentBuilder},
    {"desktop_agent_builder_resolve", CommandMode::Async, CommandOwner::AgentBuilder},
    {"desktop_agent_builder_retarget", CommandMode::Async, CommandOwner::AgentBuilder},
    {"desktop_agent_builder_status", CommandMode::Async, CommandOwner::AgentBuilder},
    {"desktop_agent_builder_test", CommandMode::Async, CommandOwner::AgentBuilder},
    {"desktop_agent_builder_update_draft", CommandMode::Async, CommandOwner::AgentBuilder},
    {"desktop_agent_builder_write_file", CommandMode::Async, CommandOwner::AgentBuilder},
    {"desktop_chat_rename_agent", CommandMode::Async, CommandOwner::AgentBuilder},
    {"desktop_digest_calendar_access", CommandMode::Async, CommandOwner::DigestAndSkills},
    {"desktop_digest_calendar_delete", CommandMode::Async, CommandOwner::DigestAndSkills},
    {"desktop_digest_calendar_events", CommandMode::Async, CommandOwner::DigestAndSkills},
    {"desktop_digest_calendar_observe", CommandMode::Async, CommandOwner::DigestAndSkills},
    {"desktop_digest_calendar_write", CommandMode::Async, CommandOwner::DigestAndSkills},
    {"desktop_digest_calendars", CommandMode::Async, CommandOwner::DigestAndSkills},
    {"desktop_digest_fetch_ics", CommandMode::Async, CommandOwner::DigestAndSkills},
    {"desktop_digest_reminders", CommandMode::Async, CommandOwner::DigestAndSkills},
    {"desktop_skill_community_detail", CommandMode::Async, CommandOwner::DigestAndSkills},
    {"desktop_skill_community_install", CommandMode::Async, CommandOwner::DigestAndSkills},
    {"desktop_skill_community_providers", CommandMode::Sync, CommandOwner::DigestAndSkills},
    {"desktop_skill_community_search", CommandMode::Async, CommandOwner::DigestAndSkills},
    {"desktop_skill_library_detail", CommandMode::Async, CommandOwner::DigestAndSkills},
    {"desktop_skill_library_list", CommandMode::Async, CommandOwner::DigestAndSkills},
    {"desktop_skill_library_read_file", CommandMode::Async, CommandOwner::DigestAndSkills},
    {"desktop_skill_library_remove", CommandMode::Async, CommandOwner::DigestAndSkills},
    {"desktop_skill_library_set_enabled", CommandMode::Async, CommandOwner::DigestAndSkills},
    {"desktop_skill_library_write_file", CommandMode::Async, CommandOwner::DigestAndSkills},
}};

// The table position of a name, compared whole and byte for byte; nothing
// for any other text. Allocates nothing.
std::optional<std::size_t> command_index(std::string_view name) noexcept;

}  // namespace tamsu::desktop::shell
