// The emoji picker shared by the composer's picker and the full reaction
// picker: search, the grid of one collection, and the collection tabs.
import { useEffect, useMemo, useRef, useState } from "react";
import {
  COLLECTION_NAMES,
  EmojiIndex,
  filterItems,
  readRecents,
  recordRecent,
  TAB_NAMES,
  type Collection,
  type EmojiData,
  type PickerItem,
} from "./picker";

export interface EmojiPickerProps {
  data: EmojiData | EmojiIndex;
  onSelect: (item: PickerItem) => void;
  compact?: boolean;
  initial?: Collection;
  /** Draws an item's picture (the thumbnail atlas); the characters are shown without it. */
  renderItem?: (item: PickerItem, animate: boolean) => React.ReactNode;
}

const COLLECTIONS: Collection[] = ["recent", "noto", "blob"];

export function EmojiPicker({ data, onSelect, compact, initial = "noto", renderItem }: EmojiPickerProps) {
  const index = useMemo(() => (data instanceof EmojiIndex ? data : new EmojiIndex(data)), [data]);
  const [collection, setCollection] = useState<Collection>(initial);
  const [query, setQuery] = useState("");
  const [recents, setRecents] = useState(() => readRecents(index));
  const [active, setActive] = useState<string | null>(null);
  const search = useRef<HTMLInputElement>(null);
  useEffect(() => search.current?.focus(), []);
  const name = COLLECTION_NAMES[collection];
  const items = filterItems(index.collection(collection, recents), query);
  const searching = query.trim() !== "";
  return (
    <div className={`tamsu-emoji-picker${compact ? " compact" : ""}`}>
      <input
        ref={search}
        type="search"
        aria-label={`Search ${name}`}
        placeholder={`Search ${name}`}
        value={query}
        onChange={(e) => setQuery(e.target.value)}
      />
      <div className="tamsu-emoji-heading">
        <span>{searching ? "Results" : name}</span> <span>{items.length}</span>
      </div>
      <div role="listbox" aria-label={name} className="tamsu-emoji-grid">
        {items.map((item) => (
          <button
            key={item.key}
            type="button"
            role="option"
            aria-selected={false}
            aria-label={item.name}
            title={item.name}
            onMouseEnter={() => setActive(item.key)}
            onFocus={() => setActive(item.key)}
            onMouseLeave={() => setActive(null)}
            onClick={() => {
              setRecents(recordRecent(index, item));
              onSelect(item);
            }}
          >
            {renderItem
              ? renderItem(item, item.source === "blob" || active === item.key)
              : item.source === "noto"
                ? item.text
                : item.name}
          </button>
        ))}
      </div>
      <div role="tablist" aria-label="Emoji collections">
        {COLLECTIONS.map((c) => (
          <button
            key={c}
            type="button"
            role="tab"
            aria-selected={collection === c}
            onClick={() => {
              setCollection(c);
              setQuery("");
            }}
          >
            {TAB_NAMES[c]}
          </button>
        ))}
      </div>
    </div>
  );
}
