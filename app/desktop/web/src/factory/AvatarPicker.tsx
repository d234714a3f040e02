// The avatar control of a Factory draft: the current picture, an upload made
// small by processAvatarImage, and a fresh generated avatar from a new seed.
import { useRef, useState } from "react";
import { checkAvatarSource, processAvatarImage } from "../account/avatarImage";
import { Avatar } from "../images/Avatar";

export type AvatarChoice = { action: "upload"; uploadedAsset: string } | { action: "regenerate"; seed: string };

export const randomAvatarSeed = () =>
  typeof crypto !== "undefined" && typeof crypto.randomUUID === "function"
    ? crypto.randomUUID()
    : Math.random().toString(36).slice(2);

export function AvatarPicker(props: {
  choice: AvatarChoice | null;
  seed: string;
  name: string;
  imageUrl?: string | null;
  cloudOrigin: string;
  uploadLabel?: string;
  randomLabel?: string;
  disabled?: boolean;
  onChange(choice: AvatarChoice): void;
}) {
  const file = useRef<HTMLInputElement>(null);
  const [working, setWorking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const upload = async (chosen: File | undefined) => {
    if (!chosen) return;
    const refused = checkAvatarSource(chosen);
    if (refused) return setError(refused);
    setWorking(true);
    setError(null);
    try {
      props.onChange({ action: "upload", uploadedAsset: await processAvatarImage(chosen) });
    } catch {
      setError("Could not use that image.");
    } finally {
      setWorking(false);
    }
  };
  const { choice } = props;
  const uploadLabel = props.uploadLabel ?? "Upload avatar";
  return (
    <div className="tamsu-avatar-editor" role="group" aria-label="Avatar">
      <Avatar
        kind="agent"
        seed={choice?.action === "regenerate" ? choice.seed : props.seed}
        name={props.name}
        imageUrl={choice?.action === "upload" ? choice.uploadedAsset : choice ? null : props.imageUrl}
        cloudOrigin={props.cloudOrigin}
        size={48}
      />
      <input
        ref={file}
        type="file"
        accept="image/png,image/jpeg,image/webp"
        hidden
        aria-label={uploadLabel}
        onChange={(event) => void upload(event.target.files?.[0])}
      />
      <button type="button" disabled={props.disabled || working} onClick={() => file.current?.click()}>
        {uploadLabel}
      </button>
      <button
        type="button"
        disabled={props.disabled || working}
        onClick={() => props.onChange({ action: "regenerate", seed: randomAvatarSeed() })}
      >
        {props.randomLabel ?? "Random avatar"}
      </button>
      {error && <p role="alert">{error}</p>}
    </div>
  );
}
