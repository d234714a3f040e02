// How an emoji of the index is drawn: a catalogue emoji as its 512 px picture
// once that is ready (its characters until then), a sticker-style emoji as its
// sticker image, and a picker tile from the thumbnail atlases.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { inDesktopShell } from "../images/bridgeAccess";
import { mayFetchNatively } from "../images/remoteImageCache";
import { useRemoteImage } from "../images/useRemoteImage";
import { useWindowState } from "../window/windowState";
import { notoEmojiAddress, notoFormats, whenNearView } from "./notoImages";
import type { EmojiIndex, PickerItem, StickerEntry } from "./picker";
import { StickerImage } from "./stickers";
import { atlasUrls, thumbnailStyle, type ThumbnailManifest, type ThumbnailStyle } from "./thumbnails";
import "./emoji.css";

function addresses(item: PickerItem, index: EmojiIndex, animated: boolean): string[] {
  try {
    return notoFormats(animated).map((format) => notoEmojiAddress(item.entry.id, index.notoIds, format));
  } catch {
    return [];
  }
}

/**
 * A catalogue emoji's picture, asked for once the emoji comes near the visible area (a still picture the
 * window already holds at once); through the back end inside the desktop shell, by its address elsewhere.
 * An animation that fails falls back to its GIF; until a picture is ready `placeholder` is shown.
 */
export function NotoEmojiImage({
  item,
  index,
  animated = false,
  enabled = true,
  placeholder,
}: {
  item: PickerItem;
  index: EmojiIndex;
  animated?: boolean;
  enabled?: boolean;
  placeholder?: ReactNode;
}) {
  const { images } = useWindowState();
  const tried = addresses(item, index, animated);
  const [at, setAt] = useState(0);
  const address = tried[at] ?? "";
  const native = mayFetchNatively(address, inDesktopShell());
  const held = native && !animated && images.readState(address).status === "ready";
  const [near, setNear] = useState(held);
  const [drawn, setDrawn] = useState<string | null>(null);
  const holder = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    if (near || !enabled || !address || !holder.current) return;
    return whenNearView(holder.current, () => setNear(true));
  }, [near, enabled, address]);
  const state = useRemoteImage(native ? address : "", native && near && enabled);
  const failed = native && state.status === "failed";
  useEffect(() => {
    if (failed && at + 1 < tried.length) setAt(at + 1);
  }, [failed, at, tried.length]);
  const next = () => setAt((current) => Math.min(current + 1, tried.length));
  const source =
    !near || !enabled || !address ? null : native ? (state.status === "ready" ? state.dataUrl : null) : address;
  const ready = source !== null && (native || drawn === source);
  return (
    <span ref={holder} className="tamsu-emoji" role="img" aria-label={item.text}>
      {source && (
        <img
          className="tamsu-emoji-image"
          src={source}
          alt=""
          draggable={false}
          hidden={!ready}
          onLoad={() => setDrawn(source)}
          onError={next}
        />
      )}
      {!ready && (placeholder ?? item.text)}
    </span>
  );
}

/** An emoji of the index as a message text or a reaction draws it. */
export function EmojiGlyph({ item, index, size = 20 }: { item: PickerItem; index: EmojiIndex; size?: number }) {
  if (item.source === "blob") return <StickerImage sticker={item.entry as StickerEntry} size={size} />;
  return <NotoEmojiImage item={item} index={index} />;
}

const urls = atlasUrls();

function Thumbnail({ item, manifest }: { item: PickerItem; manifest: ThumbnailManifest | null }) {
  let style: ThumbnailStyle | null;
  try {
    style = manifest ? thumbnailStyle(manifest, urls, item.entry.id) : null;
  } catch {
    style = null;
  }
  return style ? (
    <span className="tamsu-emoji-tile" style={style} aria-hidden="true" />
  ) : (
    <span className="tamsu-emoji-glyph">{item.text}</span>
  );
}

/**
 * A picker tile: the thumbnail, and a catalogue emoji's animation in its place while the tile is hovered or
 * focused (the thumbnail stays drawn, and in the page, until the animation is ready).
 */
export function PickerTile({
  item,
  manifest,
  animate,
  index,
}: {
  item: PickerItem;
  manifest: ThumbnailManifest | null;
  animate: boolean;
  index: EmojiIndex;
}) {
  if (item.source === "blob") return <StickerImage sticker={item.entry as StickerEntry} />;
  return (
    <NotoEmojiImage
      item={item}
      index={index}
      animated
      enabled={animate}
      placeholder={<Thumbnail item={item} manifest={manifest} />}
    />
  );
}
