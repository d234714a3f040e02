// The image of an entry of the sticker-style set ("Blob Emoji"): inside the
// desktop shell fetched from the cloud's copy by the back end, which checks it
// against the entry's SHA-256; the copy in this bundle otherwise, or when that
// fetch fails.
import { cloudApiOrigin } from "../cloud/origin";
import { BLOB_EMOJI_COMMAND, mayFetchNatively } from "../images/remoteImageCache";
import { inDesktopShell } from "../images/bridgeAccess";
import { useRemoteImage } from "../images/useRemoteImage";
import type { StickerEntry } from "./picker";

const stickerPath = (s: StickerEntry) => `/assets/blob-emoji/${s.sha256 ?? ""}/${encodeURIComponent(s.file)}`;

export function StickerImage({ sticker, size = 32 }: { sticker: StickerEntry; size?: number }) {
  const bundled = stickerPath(sticker);
  const cloud = `${cloudApiOrigin()}${bundled}`;
  const native = !!sticker.sha256 && mayFetchNatively(cloud, inDesktopShell());
  const state = useRemoteImage(native ? cloud : "", native, {
    command: BLOB_EMOJI_COMMAND,
    expectedSha256: sticker.sha256,
  });
  const name = sticker.id.replace(/_/g, " ");
  if (native && state.status === "pending")
    return (
      <span className="tamsu-sticker-pending" style={{ width: size, height: size }} aria-label={name} role="img" />
    );
  return (
    <img
      className="tamsu-sticker"
      src={native && state.status === "ready" ? state.dataUrl : bundled}
      alt={name}
      title={name}
      width={size}
      height={size}
      draggable={false}
    />
  );
}
