// The dialog that names a new channel of a group.
import { useEffect, useRef, useState } from "react";
import { CHANNEL_NAME_LIMIT } from "../people/groupRules";
import { keepFocusInside } from "./GroupManagementPanel";
import "./groups.css";
import { useEscapeLayer } from "../shared/escape";

export function CreateChannelDialog({
  groupTitle,
  onCreate,
  onClose,
}: {
  groupTitle: string;
  onCreate: (name: string) => Promise<void>;
  onClose: () => void;
}) {
  const [name, setName] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);
  useEscapeLayer(onClose);
  const submit = async () => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      await onCreate(name);
      onClose();
    } catch (e) {
      setError(e instanceof Error && e.message ? e.message : "Could not create this channel. Try again.");
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      <div className="tamsu-group-panel-scrim" role="presentation" onClick={onClose} />
      <form
        className="tamsu-channel-dialog"
        role="dialog"
        aria-modal="true"
        aria-label="Create channel"
        onKeyDown={keepFocusInside}
        onSubmit={(event) => {
          event.preventDefault();
          void submit();
        }}
      >
        <h2>Create channel</h2>
        <p>{`Choose a name for this channel in ${groupTitle}.`}</p>
        <label>
          Channel name
          <input
            ref={field}
            value={name}
            maxLength={CHANNEL_NAME_LIMIT}
            placeholder="e.g. Announcements"
            onChange={(event) => setName(event.target.value)}
          />
        </label>
        {error && <p role="alert">{error}</p>}
        <button type="button" onClick={onClose}>
          Cancel
        </button>
        <button type="submit" disabled={busy || !name.trim()}>
          {busy ? "Creating…" : "Create channel"}
        </button>
      </form>
    </>
  );
}
