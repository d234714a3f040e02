// The composer under the transcript: the draft, the slash menu, send and stop.
import {
  useEffect,
  useRef,
  useState,
  type ClipboardEvent,
  type DragEvent,
  type KeyboardEvent,
  type ReactNode,
} from "react";
import type { SavedMediaPorts } from "../media/SavedMediaPanel";
import { viewOnDemand } from "../shared/onDemand";
import type { RecordedVoice, VoiceRecorder } from "../voice/recorder";
import { localPathsOf } from "./droppedFiles";
import type { SlashCommand } from "../chats/chatState";
import { slashMenuItems } from "./slashCommands";
import { mentionTokenAt } from "./mentionToken";
import {
  applyMentionChoice,
  folderEntries,
  folderRequest,
  mentionMenuEntries,
  referenceEntries,
  type FolderEntry,
  type MentionEntry,
  type MentionTarget,
} from "./mentionMenu";
import { useStore } from "../shared/store";

// The emoji popover and the recording panel are read when first opened; a hover or focus of the button that
// opens one reads it ahead.
const EmojiPopover = viewOnDemand(async () => (await import("./EmojiPopover")).EmojiPopover);
const RecordingPanel = viewOnDemand(async () => (await import("../voice/RecordingPanel")).RecordingPanel);

export interface ComposerAttachmentItem {
  id: string;
  name: string;
  formatLabel?: string;
  kind?: "image" | "file";
  previewUrl?: string;
  // A Live Photo's motion files: it is reviewed, not edited.
  livePhotoFiles?: unknown;
}

export interface ComposerProps {
  draft: string;
  onDraft: (text: string) => void;
  onSend: (text: string) => void;
  onStop?: () => void;
  running: boolean;
  agentChat: boolean;
  slashCommands: SlashCommand[];
  meter?: ReactNode;
  disabled?: boolean;
  attachments?: ComposerAttachmentItem[];
  onAttach?: () => void;
  onRemoveAttachment?: (id: string) => void;
  // Controls that features add beside the send button (the model selector).
  tools?: ReactNode;
  /** Files pasted into the draft or dropped on the composer. */
  onFiles?: (files: File[], pasted: boolean) => void;
  /** Opens an image of the list in the editor. */
  onEditAttachment?: (id: string) => void;
  /** Opens the review of a Live Photo of the list. */
  onReviewLivePhoto?: (id: string) => void;
  /** Local paths named by a pasted or dropped list of file addresses. */
  onPaths?: (paths: string[]) => void;
  /** Voice messages: the window's recorder and what sends a recording. */
  voice?: {
    recorder: VoiceRecorder;
    command: <T>(name: string, args?: Record<string, unknown>) => Promise<T>;
    onSend: (voice: RecordedVoice) => Promise<void>;
  } | null;
  /** The saved stickers and GIFs of the picker's other tabs. */
  savedMedia?: SavedMediaPorts | null;
  /** The "@" menu: the conversation's mention targets, and (in the desktop web view) a folder's listing. */
  mentions?: MentionSources | null;
}

export interface MentionSources {
  targets: readonly MentionTarget[];
  listFolder?: (path: string, baseRoot: string | null) => Promise<FolderEntry[]>;
  workingFolder?: string | null;
}

const NO_TARGETS: MentionSources = { targets: [] };

/** The "@" menu's entries for the draft and caret, with the folder listing it asks for when the token is a path. */
function useMentionMenu(
  draft: string,
  caretAt: number,
  sources: MentionSources,
  desktop: boolean,
  dismissed: string | null,
) {
  const token = mentionTokenAt(draft, caretAt);
  const request = token && sources.listFolder ? folderRequest(token, sources.workingFolder ?? null) : null;
  const requestKey = request ? `${request.path}\0${request.baseRoot ?? ""}` : null;
  const [listing, setListing] = useState<{ key: string; entries: FolderEntry[] } | null>(null);
  const listFolder = sources.listFolder;
  useEffect(() => {
    if (!requestKey || !request || !listFolder || listing?.key === requestKey) return;
    let current = true;
    // A failed listing shows nothing.
    void listFolder(request.path, request.baseRoot).then(
      (entries) => current && setListing({ key: requestKey, entries }),
      () => current && setListing({ key: requestKey, entries: [] }),
    );
    return () => {
      current = false;
    };
    // The listing follows the folder asked for, not each render's request object.
  }, [requestKey]);
  if (!token || dismissed === `${token.start}\0${token.text}`) return { token: null, entries: null };
  const references = request
    ? listing?.key === requestKey
      ? folderEntries(request, listing.entries)
      : []
    : referenceEntries(token, desktop);
  return { token, entries: mentionMenuEntries(token, references, sources.targets) };
}

function droppedPaths(data: DataTransfer): string[] {
  const list = data.getData("text/uri-list") || data.getData("text/plain");
  return list ? localPathsOf(list) : [];
}

export function Composer({
  draft,
  onDraft,
  onSend,
  onStop,
  running,
  agentChat,
  slashCommands,
  meter,
  disabled,
  attachments = [],
  onAttach,
  onRemoveAttachment,
  onFiles,
  onPaths,
  onEditAttachment,
  onReviewLivePhoto,
  tools,
  voice,
  savedMedia,
  mentions,
}: ComposerProps) {
  const recorderPhase = useStore(voice?.recorder, (state) => state.phase) ?? "idle";
  const [highlight, setHighlight] = useState(0);
  const [dropping, setDropping] = useState(false);
  const [emojiOpen, setEmojiOpen] = useState(false);
  const composing = useRef(false);
  const caret = useRef<number | null>(null);
  const area = useRef<HTMLTextAreaElement>(null);
  const rememberCaret = () => {
    if (area.current) caret.current = area.current.selectionEnd;
  };
  const insertAtCaret = (text: string) => {
    const at = Math.min(caret.current ?? draft.length, draft.length);
    onDraft(draft.slice(0, at) + text + draft.slice(at));
    caret.current = at + text.length;
    requestAnimationFrame(() => {
      area.current?.focus();
      area.current?.setSelectionRange(at + text.length, at + text.length);
    });
  };
  const onPaste = (event: ClipboardEvent<HTMLTextAreaElement>) => {
    const files = Array.from(event.clipboardData.files);
    if (files.length && onFiles) {
      event.preventDefault();
      onFiles(files, true);
      return;
    }
    const paths = onPaths ? localPathsOf(event.clipboardData.getData("text/plain")) : [];
    if (paths.length) {
      event.preventDefault();
      onPaths!(paths);
    }
  };
  const accepts = Boolean(onFiles || onPaths);
  const dragHandlers = accepts
    ? {
        onDragOver: (event: DragEvent) => {
          if (!Array.from(event.dataTransfer.types).some((type) => type === "Files" || type === "text/uri-list"))
            return;
          event.preventDefault();
          setDropping(true);
        },
        onDragLeave: (event: DragEvent) => {
          if (!event.currentTarget.contains(event.relatedTarget as Node | null)) setDropping(false);
        },
        onDrop: (event: DragEvent) => {
          setDropping(false);
          const files = Array.from(event.dataTransfer.files);
          const paths = files.length ? [] : droppedPaths(event.dataTransfer);
          if (!files.length && !paths.length) return;
          event.preventDefault();
          if (files.length) onFiles?.(files, false);
          else onPaths?.(paths);
        },
      }
    : {};
  const items = slashMenuItems(draft, slashCommands);
  const menu = items && items.length > 0 ? items : null;
  const [caretAt, setCaretAt] = useState(draft.length);
  const [dismissed, setDismissed] = useState<string | null>(null);
  const mention = useMentionMenu(
    draft,
    Math.min(caretAt, draft.length),
    mentions ?? NO_TARGETS,
    Boolean(onPaths),
    dismissed,
  );
  const mentionMenu = menu ? null : mention.entries;
  // Back at the first entry when the draft or the "@" menu changes. Set only when it is elsewhere: setting it
  // again after a key press (whose caret the composer keeps as well) drew the composer a second time.
  useEffect(() => {
    if (highlight !== 0) setHighlight(0);
  }, [draft, mentionMenu?.length]);
  const moveCaret = (at: number) => {
    setCaretAt(at);
    caret.current = at;
    requestAnimationFrame(() => {
      area.current?.focus();
      area.current?.setSelectionRange(at, at);
    });
  };
  const choose = (entry: MentionEntry) => {
    const token = mention.token;
    if (!token) return;
    const next = applyMentionChoice(draft, token, entry);
    onDraft(next.draft);
    moveCaret(next.caret);
    if (entry.kind !== "reference") return;
    if (entry.pickFile) onAttach?.();
    else if (entry.attachPath) onPaths?.([entry.attachPath]);
  };
  useEffect(() => {
    const element = area.current;
    if (!element) return;
    element.style.height = "auto";
    element.style.height = `${Math.min(220, element.scrollHeight)}px`;
  }, [draft]);
  const accept = (item: SlashCommand) => {
    onDraft(item.value);
    requestAnimationFrame(() => area.current?.setSelectionRange(item.value.length, item.value.length));
  };
  const sendable = Boolean(draft.trim()) || attachments.length > 0;
  const send = () => {
    if (!sendable) return;
    onSend(draft);
  };
  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (composing.current || event.nativeEvent.isComposing || event.keyCode === 229) return;
    const plainEnter = event.key === "Enter" && !event.metaKey && !event.ctrlKey && !event.shiftKey && !event.altKey;
    // An open menu takes the arrows (wrapping), Enter or Tab (choose) and Escape.
    const open = mentionMenu ?? menu;
    if (open) {
      if (event.key === "ArrowDown" || event.key === "ArrowUp") {
        event.preventDefault();
        const step = event.key === "ArrowDown" ? 1 : -1;
        setHighlight((highlight + step + open.length) % open.length);
        return;
      }
      if (plainEnter || event.key === "Tab") {
        event.preventDefault();
        if (mentionMenu) choose(mentionMenu[highlight] ?? mentionMenu[0]);
        else accept(menu![highlight] ?? menu![0]);
        return;
      }
      if (event.key === "Escape") {
        event.preventDefault();
        if (!mentionMenu) onDraft("/");
        else {
          // Closed until the token under the caret changes.
          event.stopPropagation();
          if (mention.token) setDismissed(`${mention.token.start}\0${mention.token.text}`);
        }
        return;
      }
    }
    if (plainEnter) {
      event.preventDefault();
      send();
    }
  };
  return (
    <div className={`tamsu-composer${dropping ? " tamsu-composer-dropping" : ""}`} {...dragHandlers}>
      {dropping && (
        <div className="tamsu-drop-hint" aria-hidden="true">
          Drop files to attach
        </div>
      )}
      {emojiOpen && (
        <EmojiPopover
          savedMedia={savedMedia}
          onClose={() => setEmojiOpen(false)}
          onSelect={(item) => {
            insertAtCaret(item.text);
            setEmojiOpen(false);
          }}
        />
      )}
      {menu && (
        <ul role="listbox" aria-label="Slash commands" className="tamsu-slash-menu">
          {menu.map((item, index) => (
            <li
              key={item.value}
              role="option"
              aria-selected={index === highlight}
              onMouseDown={(event) => (event.preventDefault(), accept(item))}
            >
              <span>{item.label || item.value}</span>
              {item.detail && <span className="tamsu-muted">{item.detail}</span>}
            </li>
          ))}
        </ul>
      )}
      {mentionMenu && (
        <ul role="listbox" aria-label="References and mentions" className="tamsu-slash-menu tamsu-mention-menu">
          {mentionMenu.map((entry, index) => (
            <li
              key={`${entry.kind}:${entry.label}:${entry.value}`}
              role="option"
              aria-selected={index === highlight}
              onMouseEnter={() => setHighlight(index)}
              onMouseDown={(event) => (event.preventDefault(), choose(entry))}
            >
              <span>{entry.kind === "reference" || entry.kind === "all" ? entry.label : `@${entry.label}`}</span>
              {entry.detail && <span className="tamsu-muted">{entry.detail}</span>}
            </li>
          ))}
        </ul>
      )}
      {attachments.length > 0 && (
        <ul className="tamsu-composer-attachments" aria-label="Attachments">
          {attachments.map((item) => (
            <li key={item.id}>
              {item.kind === "image" && item.previewUrl ? (
                <img className="tamsu-composer-thumb" src={item.previewUrl} alt="" />
              ) : (
                <span className="tamsu-chip">{item.formatLabel ?? "FILE"}</span>
              )}{" "}
              {item.name}
              {item.livePhotoFiles && onReviewLivePhoto ? (
                <button
                  type="button"
                  aria-label={`Review Live Photo ${item.name} before sending`}
                  onClick={() => onReviewLivePhoto(item.id)}
                >
                  Review
                </button>
              ) : (
                onEditAttachment &&
                item.kind === "image" && (
                  <button
                    type="button"
                    aria-label={`Edit ${item.name} before sending`}
                    onClick={() => onEditAttachment(item.id)}
                  >
                    Edit
                  </button>
                )
              )}
              {onRemoveAttachment && (
                <button type="button" aria-label={`Remove ${item.name}`} onClick={() => onRemoveAttachment(item.id)}>
                  ×
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      <textarea
        ref={area}
        value={draft}
        disabled={disabled}
        aria-label="Message"
        placeholder={agentChat ? "Ask your agent…" : "Send your message, use @ to mention…"}
        onChange={(event) => {
          setCaretAt(event.target.selectionEnd);
          onDraft(event.target.value);
        }}
        onKeyDown={onKeyDown}
        onPaste={onPaste}
        onSelect={(event) => {
          rememberCaret();
          setCaretAt(event.currentTarget.selectionEnd);
        }}
        onBlur={rememberCaret}
        onCompositionStart={() => (composing.current = true)}
        onCompositionEnd={() => (composing.current = false)}
      />
      {voice && recorderPhase !== "idle" && (
        <RecordingPanel recorder={voice.recorder} command={voice.command} onSend={voice.onSend} />
      )}
      <div className="tamsu-composer-controls">
        {onAttach && (
          <button type="button" aria-label="Add attachment" onClick={onAttach}>
            +
          </button>
        )}
        <button
          type="button"
          className="tamsu-emoji-button"
          aria-label="Emoji, stickers, and GIFs"
          aria-expanded={emojiOpen}
          onClick={() => setEmojiOpen(!emojiOpen)}
          onPointerEnter={EmojiPopover.preload}
          onFocus={EmojiPopover.preload}
        >
          ☺
        </button>
        {voice && recorderPhase === "idle" && (
          <button
            type="button"
            aria-label="Record voice message"
            title="Record a voice message"
            disabled={disabled}
            onClick={() => void voice.recorder.start()}
            onPointerEnter={RecordingPanel.preload}
            onFocus={RecordingPanel.preload}
          >
            {/* drawn, not a font glyph: the system fonts often have no microphone */}
            <svg className="tamsu-icon" viewBox="0 0 16 16" width="16" height="16" aria-hidden="true">
              <rect
                x="5.5"
                y="1.5"
                width="5"
                height="8.5"
                rx="2.5"
                fill="none"
                stroke="currentColor"
                strokeWidth="1.4"
              />
              <path
                d="M3 7.5a5 5 0 0 0 10 0M8 12.5V15M5.5 15h5"
                fill="none"
                stroke="currentColor"
                strokeWidth="1.4"
                strokeLinecap="round"
              />
            </svg>
          </button>
        )}
        {tools}
        {meter}
        {running && onStop && (
          <button type="button" className="tamsu-stop" onClick={onStop} aria-label="Stop response">
            Stop
          </button>
        )}
        <button
          type="button"
          className="tamsu-send"
          title={running ? "Queue message for this session" : "Send message"}
          aria-label={running ? "Queue message for this session" : "Send message"}
          disabled={!sendable || disabled}
          onClick={send}
        >
          Send
        </button>
      </div>
    </div>
  );
}
