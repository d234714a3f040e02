// The composer under the transcript: the draft, the slash menu, send and stop.
import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { slashMenuItems, type SlashCommand } from "./slashCommands";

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
  attachments?: Array<{ id: string; name: string; formatLabel?: string }>;
  onAttach?: () => void;
  onRemoveAttachment?: (id: string) => void;
  // Controls that features add beside the send button (the model selector).
  tools?: ReactNode;
}

export function Composer({ draft, onDraft, onSend, onStop, running, agentChat, slashCommands, meter, disabled, attachments = [], onAttach, onRemoveAttachment, tools }: ComposerProps) {
  const [highlight, setHighlight] = useState(0);
  const composing = useRef(false);
  const area = useRef<HTMLTextAreaElement>(null);
  const items = slashMenuItems(draft, slashCommands);
  const menu = items && items.length > 0 ? items : null;
  useEffect(() => setHighlight(0), [draft]);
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
    const plainEnter = event.key === "Enter" && !event.metaKey && !event.ctrlKey && !event.shiftKey;
    if (menu) {
      if (event.key === "ArrowDown" || event.key === "ArrowUp") {
        event.preventDefault();
        const step = event.key === "ArrowDown" ? 1 : -1;
        setHighlight((highlight + step + menu.length) % menu.length);
        return;
      }
      if (plainEnter || event.key === "Tab") {
        event.preventDefault();
        accept(menu[highlight] ?? menu[0]);
        return;
      }
      if (event.key === "Escape") {
        event.preventDefault();
        onDraft("/");
        return;
      }
    }
    if (plainEnter) {
      event.preventDefault();
      send();
    }
  };
  return (
    <div className="tamsu-composer">
      {menu && (
        <ul role="listbox" aria-label="Slash commands" className="tamsu-slash-menu">
          {menu.map((item, index) => (
            <li key={item.value} role="option" aria-selected={index === highlight} onMouseDown={(event) => (event.preventDefault(), accept(item))}>
              <span>{item.label || item.value}</span>
              {item.detail && <span className="tamsu-muted">{item.detail}</span>}
            </li>
          ))}
        </ul>
      )}
      {attachments.length > 0 && (
        <ul className="tamsu-composer-attachments" aria-label="Attachments">
          {attachments.map((item) => (
            <li key={item.id}>
              <span className="tamsu-chip">{item.formatLabel ?? "FILE"}</span> {item.name}
              {onRemoveAttachment && (
                <button type="button" aria-label={`Remove ${item.name}`} onClick={() => onRemoveAttachment(item.id)}>×</button>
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
        onChange={(event) => onDraft(event.target.value)}
        onKeyDown={onKeyDown}
        onCompositionStart={() => (composing.current = true)}
        onCompositionEnd={() => (composing.current = false)}
      />
      <div className="tamsu-composer-controls">
        {onAttach && (
          <button type="button" aria-label="Add attachment" onClick={onAttach}>
            +
          </button>
        )}
        {tools}
        {meter}
        {running && onStop && (
          <button type="button" className="tamsu-stop" onClick={onStop} aria-label="Stop response">
            Stop
          </button>
        )}
        <button type="button" className="tamsu-send" title={running ? "Queue message for this session" : "Send message"} aria-label={running ? "Queue message for this session" : "Send message"} disabled={!sendable || disabled} onClick={send}>
          Send
        </button>
      </div>
    </div>
  );
}
