// The Stickers and GIFs tabs of the composer's picker: the account's saved
// media filtered by name, sent at once when chosen, added from a file, and
// deleted from a small menu (right click, the context-menu key or Shift+F10).
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { readLibrary, type SavedMediaItem } from "./savedMedia";
import { useWindowState } from "../window/windowState";
import { useEscapeLayer } from "../shared/escape";

export interface SavedMediaPorts {
  accountId: string | null;
  storage: Parameters<typeof readLibrary>[0];
  readFile: (path: string) => Promise<Uint8Array>;
  add: (file: File, kind: "sticker" | "gif") => Promise<SavedMediaItem>;
  remove: (item: SavedMediaItem) => Promise<void>;
  // Starts the library's cloud sync (after opening and after adding).
  sync: () => void;
  send: (item: SavedMediaItem) => Promise<void>;
}

const LABELS = {
  sticker: { list: "My Stickers", plural: "stickers", accept: "image/png,image/jpeg,image/webp,image/gif" },
  gif: { list: "My GIFs", plural: "GIFs", accept: "image/gif" },
} as const;

function Thumb({ item, readFile }: { item: SavedMediaItem; readFile: SavedMediaPorts["readFile"] }) {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    let made: string | null = null;
    readFile(item.path).then(
      (bytes) => {
        if (!live) return;
        made = URL.createObjectURL(new Blob([bytes as BlobPart], { type: item.mimeType }));
        setUrl(made);
      },
      () => undefined,
    );
    return () => {
      live = false;
      if (made) URL.revokeObjectURL(made);
    };
  }, [item.path, item.mimeType, readFile]);
  return url ? (
    <img src={url} alt="" width={64} height={64} />
  ) : (
    <span className="tamsu-saved-media-name">{item.name}</span>
  );
}

export function SavedMediaPanel({
  kind,
  ports,
  onSent,
}: {
  kind: "sticker" | "gif";
  ports: SavedMediaPorts;
  onSent: () => void;
}) {
  const labels = LABELS[kind];
  const [version, setVersion] = useState(0);
  const [query, setQuery] = useState("");
  const [menu, setMenu] = useState<{ item: SavedMediaItem; x: number; y: number } | null>(null);
  // The inner menu closes before the picker does.
  useEscapeLayer(() => setMenu(null), Boolean(menu));
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const menuBox = useRef<HTMLDivElement>(null);

  const { savedMediaChanged } = useWindowState().notices;
  useEffect(() => {
    const stop = savedMediaChanged.subscribe(() => setVersion((v) => v + 1));
    ports.sync();
    return stop;
    // One sync each time a tab opens.
  }, [kind, ports.accountId, savedMediaChanged]);
  useEffect(() => {
    menuBox.current?.querySelector<HTMLElement>("[role=menuitem]")?.focus();
  }, [menu]);

  void version;
  const q = query.trim().toLowerCase();
  const all = readLibrary(ports.storage, ports.accountId).filter((i) => i.kind === kind);
  const shown = q ? all.filter((i) => i.name.toLowerCase().includes(q)) : all;

  const send = (item: SavedMediaItem) => {
    setError(null);
    setBusy(true);
    ports
      .send(item)
      .then(onSent, () => setError("Unable to send that media."))
      .finally(() => setBusy(false));
  };
  const remove = (item: SavedMediaItem) => {
    setMenu(null);
    setError(null);
    ports.remove(item).then(
      () => setVersion((v) => v + 1),
      (e) => setError(e instanceof Error && e.message ? e.message : "Unable to delete that media."),
    );
  };
  const add = (file: File | undefined) => {
    if (!file) return;
    setError(null);
    ports.add(file, kind).then(
      () => {
        setVersion((v) => v + 1);
        ports.sync();
      },
      (e) => setError(e instanceof Error && e.message ? e.message : "Unable to add that media."),
    );
  };
  const openMenu = (item: SavedMediaItem, x: number, y: number) => setMenu({ item, x, y });
  const onItemKey = (event: KeyboardEvent<HTMLButtonElement>, item: SavedMediaItem) => {
    if (event.key === "ContextMenu" || (event.key === "F10" && event.shiftKey)) {
      event.preventDefault();
      const box = event.currentTarget.getBoundingClientRect();
      openMenu(item, box.left, box.bottom);
    }
  };

  return (
    <div className="tamsu-saved-media">
      <header>
        <h4>{labels.list}</h4>
        <button type="button" onClick={() => input.current?.click()}>
          Add to {labels.list}
        </button>
        <input
          ref={input}
          type="file"
          hidden
          accept={labels.accept}
          aria-label={`Choose a file for ${labels.list}`}
          onChange={(event) => {
            add(event.target.files?.[0]);
            event.target.value = "";
          }}
        />
      </header>
      <input
        type="search"
        aria-label={`Search ${labels.plural}`}
        placeholder={`Search ${labels.plural}`}
        value={query}
        onChange={(event) => setQuery(event.target.value)}
      />
      {shown.length ? (
        <ul className="tamsu-saved-media-grid" aria-label={labels.list}>
          {shown.map((item) => (
            <li key={item.id}>
              <button
                type="button"
                disabled={busy}
                aria-label={`Send ${item.name}. Right-click to manage.`}
                title={item.name}
                onClick={() => send(item)}
                onContextMenu={(event) => {
                  event.preventDefault();
                  openMenu(item, event.clientX, event.clientY);
                }}
                onKeyDown={(event) => onItemKey(event, item)}
              >
                <Thumb item={item} readFile={ports.readFile} />
              </button>
            </li>
          ))}
        </ul>
      ) : q ? (
        <p>No saved {labels.plural} match your search.</p>
      ) : null}
      {menu && (
        <div
          ref={menuBox}
          className="tamsu-saved-media-menu"
          role="menu"
          aria-label="Manage saved media"
          style={{ position: "fixed", left: menu.x, top: menu.y }}
        >
          <button type="button" role="menuitem" onClick={() => remove(menu.item)}>
            Delete
          </button>
        </div>
      )}
      {error && <p role="alert">{error}</p>}
    </div>
  );
}
