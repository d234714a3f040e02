// The message actions' surfaces over the conversation page: the context
// menu, the selection bar, and the forward and delete dialogs.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { EmojiGlyph, PickerTile } from "../emoji/EmojiGlyph";
import { EmojiPicker } from "../emoji/EmojiPicker";
import { quickSet, readRecents, recordRecent, reactionPickerStart, type PickerItem } from "../emoji/picker";
import { usePickerData, type PickerData } from "../emoji/pickerData";
import type { TranscriptRow } from "../transcript/types";
import { displayName, type ChatConversation } from "../chats/conversation";
import { rowCopyText, type MessageActionsStore } from "./actionsStore";
import { deleteForEveryoneLabel, forwardTitle } from "./menu";
import { messageMenuSections } from "../window/menuSections";
import { useStore } from "../shared/store";
import "./messageActions.css";
import { useEscapeLayer } from "../shared/escape";

const LABELS: Record<string, string> = {
  quote: "Quote",
  discussion: "Open discussion",
  edit: "Edit",
  copy: "Copy",
  forward: "Forward",
  pin: "Pin",
  unpin: "Unpin",
  select: "Select",
  fork: "Fork from here",
  delete: "Delete",
};

function Reactions({ data, onReact }: { data: PickerData; onReact: (item: PickerItem) => void }) {
  const { index, manifest } = data;
  const [full, setFull] = useState(false);
  const recents = useMemo(() => readRecents(index), [index]);
  const pick = (item: PickerItem) => {
    recordRecent(index, item);
    onReact(item);
  };
  return (
    <div className="message-reactions-strip">
      <div role="group" aria-label="Quick reactions">
        {quickSet(index, recents).map((item) => (
          <button
            key={item.key}
            type="button"
            role="menuitem"
            aria-label={`React with ${item.name}`}
            title={item.name}
            onClick={() => pick(item)}
          >
            <EmojiGlyph item={item} index={index} />
          </button>
        ))}
        <button type="button" role="menuitem" onClick={() => setFull((v) => !v)}>
          {full ? "Collapse reaction picker" : "Show all reactions"}
        </button>
      </div>
      {full ? (
        <EmojiPicker
          data={index}
          compact
          initial={reactionPickerStart(recents)}
          onSelect={pick}
          renderItem={(item, animate) => <PickerTile item={item} manifest={manifest} animate={animate} index={index} />}
        />
      ) : null}
    </div>
  );
}

type Quote = (row: TranscriptRow, mode: "conversation" | "thread") => void;

// A discussion lives in the cloud conversation: only rows with their cloud ids open one.
const opensDiscussion = (row: TranscriptRow) => Boolean(row.cloudConversationId && row.cloudMessageId);

function ContextMenu({
  store,
  onQuote,
  onOpenDiscussion,
}: {
  store: MessageActionsStore;
  onQuote?: Quote;
  onOpenDiscussion?: (row: TranscriptRow) => void;
}) {
  const { menu } = useStore(store);
  const ref = useRef<HTMLDivElement>(null);
  const items = menu ? store.itemsFor(menu.row, menu.conversationId) : [];
  const emoji = usePickerData(items.includes("react"));
  useEffect(() => {
    if (!menu) return;
    const onDown = (event: PointerEvent) => {
      if (ref.current && !ref.current.contains(event.target as Node)) store.closeMenu();
    };
    document.addEventListener("pointerdown", onDown, true);
    ref.current?.querySelector<HTMLButtonElement>("[role=menuitem]")?.focus();
    return () => document.removeEventListener("pointerdown", onDown, true);
  }, [menu, store]);
  useEscapeLayer(() => store.closeMenu(), Boolean(menu));
  // Opened at the pointer, the menu moves in by its drawn size so all of it
  // stays in the window, also when its reaction picker opens inside it.
  useLayoutEffect(() => {
    const element = ref.current;
    if (!menu || !element) return;
    const place = () => {
      const box = element.getBoundingClientRect();
      element.style.left = `${Math.max(8, Math.min(menu.x, window.innerWidth - box.width - 8))}px`;
      element.style.top = `${Math.max(8, Math.min(menu.y, window.innerHeight - box.height - 8))}px`;
    };
    place();
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(place) : null;
    observer?.observe(element);
    return () => observer?.disconnect();
  }, [menu]);
  if (!menu) return null;
  const { row, conversationId } = menu;
  const close = () => store.closeMenu();
  const run = (item: string) => {
    switch (item) {
      case "copy":
        return void store.copy(row);
      case "forward":
        return store.openForward([row], conversationId);
      case "select":
        return store.startSelection(row, conversationId);
      case "fork":
        return void store.fork(row, conversationId);
      case "delete":
        return store.openDelete(row, conversationId);
      case "edit":
        return store.startEdit(row, conversationId);
      case "discussion":
        close();
        if (onOpenDiscussion) return onOpenDiscussion(row);
        return onQuote?.(row, "thread");
      case "quote":
        close();
        return onQuote?.(row, "conversation");
      case "pin":
      case "unpin":
        return store.requestPin(row, conversationId, item === "unpin");
      default:
        return close();
    }
  };
  const left = Math.max(8, Math.min(menu.x, window.innerWidth - 248));
  const top = Math.max(8, Math.min(menu.y, window.innerHeight - 40 - items.length * 32));
  return (
    <div
      ref={ref}
      className="message-menu tamsu-context-menu"
      role="menu"
      aria-label="Message actions"
      style={{ left, top }}
    >
      {items.includes("react") && emoji ? (
        <Reactions data={emoji} onReact={(item) => void store.react(row, item.reaction)} />
      ) : null}
      {messageMenuSections().map(({ key, component: Section }) => (
        <Section key={key} row={row} conversationId={conversationId} close={close} />
      ))}
      {items
        .filter(
          (i) =>
            i in LABELS &&
            (i !== "quote" || onQuote) &&
            (i !== "discussion" || (onOpenDiscussion && opensDiscussion(row))),
        )
        .map((item) => (
          <button
            key={item}
            type="button"
            role="menuitem"
            className={item === "delete" ? "message-menu-destructive" : undefined}
            onClick={() => run(item)}
          >
            {LABELS[item]}
          </button>
        ))}
    </div>
  );
}

function ForwardDialog({ store, rows }: { store: MessageActionsStore; rows: readonly TranscriptRow[] }) {
  const destinations = store.destinations();
  const [destination, setDestination] = useState(destinations[0]?.id ?? "");
  const [comment, setComment] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEscapeLayer(() => store.closeForward());
  const submit = async () => {
    if (!destination || busy) return;
    setBusy(true);
    const failure = await store.submitForward(destination, comment);
    setBusy(false);
    if (failure) setError(failure);
  };
  const one = rows.length === 1 ? rows[0] : null;
  const preview = one ? `${one.sender}: ${rowCopyText(one) || `${one.attachments?.length ?? 0} attachment(s)`}` : null;
  return (
    <div className="message-dialog-backdrop">
      <div
        className="message-dialog"
        role="dialog"
        aria-modal="true"
        aria-label={forwardTitle(rows.length)}
        onKeyDown={(event) => {
          if (event.key === "Enter" && !event.shiftKey && (event.target as HTMLElement).tagName !== "BUTTON") {
            event.preventDefault();
            void submit();
          }
        }}
      >
        <header>
          <h3>{forwardTitle(rows.length)}</h3>
          <button type="button" aria-label="Close forward dialog" onClick={() => store.closeForward()}>
            ×
          </button>
        </header>
        {preview ? <p className="message-dialog-preview">{preview}</p> : null}
        {destinations.length === 0 ? (
          <p>No chats available to forward to.</p>
        ) : (
          <ul className="message-destinations" role="radiogroup" aria-label="Forward to">
            {destinations.map((c: ChatConversation) => (
              <li key={c.id}>
                <label>
                  <input
                    type="radio"
                    name="forward-destination"
                    checked={destination === c.id}
                    onChange={() => setDestination(c.id)}
                  />
                  {displayName(c) || "Untitled session"}
                </label>
              </li>
            ))}
          </ul>
        )}
        {one ? (
          <textarea
            aria-label="Add a comment…"
            placeholder="Add a comment…"
            value={comment}
            onChange={(e) => setComment(e.target.value)}
          />
        ) : null}
        {error ? (
          <p role="alert" className="message-dialog-error">
            {error}
          </p>
        ) : null}
        <footer>
          <button type="button" onClick={() => store.closeForward()}>
            Cancel
          </button>
          <button type="button" disabled={!destination || busy} onClick={() => void submit()}>
            Forward
          </button>
        </footer>
      </div>
    </div>
  );
}

function DeleteDialog({
  store,
  peerName,
  sessionId,
  group,
}: {
  store: MessageActionsStore;
  peerName: string;
  sessionId: string;
  group: boolean;
}) {
  const { deleting } = useStore(store);
  const [everyone, setEveryone] = useState(true);
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => cancel.current?.focus(), []);
  useEscapeLayer(() => store.closeDelete(), Boolean(deleting));
  if (!deleting) return null;
  return (
    <div className="message-dialog-backdrop">
      <div className="message-dialog" role="alertdialog" aria-modal="true" aria-label="Delete this message?">
        <h3>Delete this message?</h3>
        <p>This cannot be undone.</p>
        {deleting.row.isOwnMessage ? (
          <label>
            <input type="checkbox" checked={everyone} onChange={(e) => setEveryone(e.target.checked)} />
            {deleteForEveryoneLabel(sessionId, peerName, group)}
          </label>
        ) : null}
        {deleting.error ? (
          <p role="alert" className="message-dialog-error">
            {deleting.error}
          </p>
        ) : null}
        <footer>
          <button ref={cancel} type="button" disabled={deleting.busy} onClick={() => store.closeDelete()}>
            Cancel
          </button>
          <button
            type="button"
            className="message-menu-destructive"
            disabled={deleting.busy}
            onClick={() => void store.confirmDelete(deleting.row.isOwnMessage ? everyone : false)}
          >
            {deleting.busy ? "Deleting…" : "Delete"}
          </button>
        </footer>
      </div>
    </div>
  );
}

export function SelectionBar({ store, rows }: { store: MessageActionsStore; rows: readonly TranscriptRow[] }) {
  const { selection } = useStore(store);
  const active = selection?.conversationId ?? null;
  // Cmd+A (Ctrl+A) selects every selectable message while selecting.
  useEffect(() => {
    if (!active) return;
    const onKey = (event: KeyboardEvent) => {
      const typing =
        event.target instanceof HTMLElement &&
        (event.target.tagName === "TEXTAREA" || event.target.tagName === "INPUT");
      if ((event.metaKey || event.ctrlKey) && event.key.toLowerCase() === "a" && !typing) {
        event.preventDefault();
        store.selectAll(rows, active);
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [active, rows, store]);
  if (!selection) return null;
  const n = selection.ids.length;
  return (
    <div className="message-selection-bar" role="toolbar" aria-label="Selected messages">
      <span>{n} selected</span>
      <button type="button" onClick={() => store.cancelSelection()}>
        Cancel
      </button>
      <button type="button" disabled={n === 0} onClick={() => void store.copySelected(rows)}>
        Copy
      </button>
      <button type="button" disabled={n === 0} onClick={() => store.forwardSelected(rows)}>
        Forward
      </button>
    </div>
  );
}

export function MessageActionsLayer({
  store,
  conversation,
  onQuote,
  onOpenDiscussion,
}: {
  store: MessageActionsStore;
  conversation: ChatConversation;
  onQuote?: Quote;
  onOpenDiscussion?: (row: TranscriptRow) => void;
}) {
  const snapshot = useStore(store);
  useEffect(() => store.resetFor(conversation.id), [store, conversation.id]);
  const peer = conversation.participants.find((p) => p !== "Me") ?? displayName(conversation);
  return (
    <>
      <ContextMenu store={store} onQuote={onQuote} onOpenDiscussion={onOpenDiscussion} />
      {snapshot.forward ? <ForwardDialog store={store} rows={snapshot.forward.rows} /> : null}
      {snapshot.deleting ? (
        <DeleteDialog
          store={store}
          peerName={peer}
          sessionId={conversation.canonicalSessionId ?? conversation.id}
          group={conversation.type === "group"}
        />
      ) : null}
    </>
  );
}

// While an own message is edited, the composer's place holds its text.
export function EditComposer({ store, conversationId }: { store: MessageActionsStore; conversationId: string }) {
  const { editing } = useStore(store);
  const field = useRef<HTMLTextAreaElement>(null);
  useEffect(() => field.current?.focus(), [editing?.messageId]);
  if (!editing || editing.conversationId !== conversationId) return null;
  const cloudConversation = store.cloudConversationOfEdit();
  return (
    <div className="tamsu-composer message-edit" role="group" aria-label="Edit message">
      <div className="message-edit-banner">
        <strong>Edit message</strong>
        <button
          type="button"
          aria-label="Cancel message edit"
          disabled={editing.saving}
          onClick={() => store.cancelEdit()}
        >
          ×
        </button>
      </div>
      <textarea
        ref={field}
        aria-label="Message"
        value={editing.text}
        onChange={(e) => store.setEditText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.preventDefault();
            store.cancelEdit();
          }
          if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
            e.preventDefault();
            if (cloudConversation) void store.saveEdit(cloudConversation);
          }
        }}
      />
      <div className="tamsu-composer-controls">
        <button
          type="button"
          aria-label="Save message edit"
          disabled={!store.canSaveEdit() || !cloudConversation}
          onClick={() => cloudConversation && void store.saveEdit(cloudConversation)}
        >
          Save
        </button>
      </div>
    </div>
  );
}
