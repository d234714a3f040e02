// The emoji picker over the built catalogue, its tiles drawn from the
// thumbnail atlases: the composer's "Emoji, stickers, and GIFs" button and
// the full reaction picker mount it.
import { useEffect, useState } from "react";
import { EmojiPicker } from "../emoji/EmojiPicker";
import { PickerTile } from "../emoji/EmojiGlyph";
import { readRecents, reactionPickerStart, recordRecent, type PickerItem, type StickerEntry } from "../emoji/picker";
import { loadPickerData, type PickerData } from "../emoji/pickerData";
import { StickerImage } from "../emoji/stickers";
import { SavedMediaPanel, type SavedMediaPorts } from "../media/SavedMediaPanel";
import "../emoji/emoji.css";
import { useEscapeLayer } from "../shared/escape";

/** The build's sticker set below the saved stickers, so that the tab always offers some. */
function StickerSet({ items, onSelect }: { items: readonly PickerItem[]; onSelect: (item: PickerItem) => void }) {
  if (!items.length) return null;
  return (
    <section className="tamsu-sticker-set" aria-label="Blob Emoji">
      <h4>Blob Emoji</h4>
      <div role="listbox" aria-label="Blob Emoji stickers">
        {items.map((item) => (
          <button
            key={item.key}
            type="button"
            role="option"
            aria-selected={false}
            aria-label={item.name}
            title={item.name}
            onClick={() => onSelect(item)}
          >
            <StickerImage sticker={item.entry as StickerEntry} size={48} />
          </button>
        ))}
      </div>
    </section>
  );
}

const TABS = [
  ["emoji", "Emoji"],
  ["sticker", "Stickers"],
  ["gif", "GIFs"],
] as const;

export function EmojiPopover({
  onSelect,
  onClose,
  reaction,
  savedMedia,
}: {
  onSelect: (item: PickerItem) => void;
  onClose: () => void;
  reaction?: boolean;
  savedMedia?: SavedMediaPorts | null;
}) {
  const [tab, setTab] = useState<(typeof TABS)[number][0]>("emoji");
  const [data, setData] = useState<PickerData | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let live = true;
    loadPickerData().then(
      (loaded) => live && setData(loaded),
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, []);
  useEscapeLayer(onClose);
  useEffect(() => {
    // The path as it stood when the press began: a hovered tile's animation can
    // replace the pressed element before this listener runs.
    const press = (event: PointerEvent) => {
      const inside = event
        .composedPath()
        .some((node) => node instanceof Element && node.matches(".tamsu-emoji-popover, .tamsu-emoji-button"));
      if (!inside) onClose();
    };
    window.addEventListener("pointerdown", press);
    return () => window.removeEventListener("pointerdown", press);
  }, [onClose]);
  return (
    <div
      className="tamsu-emoji-popover"
      role="dialog"
      aria-label={reaction ? "Choose a reaction" : "Emoji, stickers, and GIFs"}
    >
      {savedMedia && !reaction && (
        <div role="tablist" aria-label="Emoji, stickers, and GIFs">
          {TABS.map(([id, label]) => (
            <button key={id} type="button" role="tab" aria-selected={tab === id} onClick={() => setTab(id)}>
              {label}
            </button>
          ))}
        </div>
      )}
      {savedMedia && !reaction && tab !== "emoji" ? (
        <>
          <SavedMediaPanel key={tab} kind={tab} ports={savedMedia} onSent={onClose} />
          {tab === "sticker" && data && (
            <StickerSet items={data.index.blob} onSelect={(item) => (recordRecent(data.index, item), onSelect(item))} />
          )}
        </>
      ) : data ? (
        <EmojiPicker
          data={data.index}
          compact={reaction}
          initial={reaction ? reactionPickerStart(readRecents(data.index)) : "noto"}
          onSelect={onSelect}
          renderItem={(item, animate) => (
            <PickerTile item={item} manifest={data.manifest} animate={animate} index={data.index} />
          )}
        />
      ) : (
        <p className="tamsu-muted" role="status">
          {failed ? "Unable to load emoji" : "Loading emoji…"}
        </p>
      )}
    </div>
  );
}
