// The pinned-message bar above the transcript and the pin / unpin dialog.
import { useState } from "react";
import { pinBarLabel, scopeText, type PinEntry, type PinScope } from "../chats/pins";
import { useEscapeLayer } from "../shared/escape";

export function PinBar({
  entries,
  onOpen,
  onUnpin,
}: {
  entries: PinEntry[];
  onOpen: (entry: PinEntry) => void;
  onUnpin: (entry: PinEntry) => void;
}) {
  const [expanded, setExpanded] = useState(false);
  if (!entries.length) return null;
  const label = pinBarLabel(entries.length);
  const shown = entries.length > 1 && !expanded ? entries.slice(0, 1) : entries;
  return (
    <section className="tamsu-pin-bar" aria-label={label}>
      <header>
        <span>{label}</span>
        {entries.length > 1 && (
          <button
            type="button"
            aria-expanded={expanded}
            aria-label={`${expanded ? "Collapse" : "Expand"} ${label}`}
            onClick={() => setExpanded(!expanded)}
          >
            {expanded ? "▴" : "▾"}
          </button>
        )}
      </header>
      {shown.map((entry) => (
        <div key={entry.scope} className="tamsu-pin">
          <button
            type="button"
            className="tamsu-pin-open"
            aria-label={`Open message pinned ${scopeText(entry.scope)}`}
            onClick={() => onOpen(entry)}
          >
            {entry.label}
          </button>
          <button
            type="button"
            aria-label={`Unpin message pinned ${scopeText(entry.scope)}`}
            onClick={() => onUnpin(entry)}
          >
            ×
          </button>
        </div>
      ))}
    </section>
  );
}

export interface PinDialogRequest {
  messageId: string;
  unpin: boolean;
  scope: PinScope | null;
  // The message is a send still under way, named by its client id: the pin waits for its delivered id.
  waitForDelivery?: boolean;
}

export function PinDialog({
  request,
  cloudCapable,
  onCancel,
  onConfirm,
}: {
  request: PinDialogRequest;
  cloudCapable: boolean;
  onCancel: () => void;
  onConfirm: (pinForEveryone: boolean) => void;
}) {
  const [everyone, setEveryone] = useState(cloudCapable);
  const title = request.unpin ? "Unpin this message?" : "Pin this message?";
  useEscapeLayer(onCancel);
  return (
    <div className="message-dialog-backdrop">
      <div className="message-dialog" role="dialog" aria-modal="true" aria-label={title}>
        <h3>{title}</h3>
        {!request.unpin && cloudCapable && (
          <label>
            <input type="checkbox" checked={everyone} onChange={(event) => setEveryone(event.target.checked)} /> Pin for
            everyone
          </label>
        )}
        <footer>
          <button type="button" onClick={onCancel}>
            Cancel
          </button>
          <button type="button" autoFocus onClick={() => onConfirm(cloudCapable && everyone)}>
            {request.unpin ? "Unpin" : "Pin"}
          </button>
        </footer>
      </div>
    </div>
  );
}
