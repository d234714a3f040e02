// The dialog over the workspace while a group invitation token is pending:
// the invitation resolved without sign-in, joining, and dismissing.
import { useCallback, useEffect, useState } from "react";
import type { CloudApiClient, Json } from "../cloud/api";
import { invitationErrorText, invitationExpiryText, joinResultText, plural } from "./groupRules";
import { useEscapeLayer } from "../shared/escape";
import { useWindowNotices } from "../window/windowContext";

export type InvitationClient = Pick<CloudApiClient, "resolveGroupInvitation" | "acceptGroupInvitation">;

export function GroupInvitationDialog({
  token,
  client,
  sessionToken,
  onDismiss,
  onJoined,
}: {
  token: string;
  client: InvitationClient;
  sessionToken: () => Promise<string | null>;
  onDismiss: () => void;
  onJoined?: () => void;
}) {
  const [preview, setPreview] = useState<Json | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [joining, setJoining] = useState(false);
  const [joined, setJoined] = useState<{ text: string; group: Json } | null>(null);
  const { groupJoined } = useWindowNotices();

  const load = useCallback(() => {
    setError(null);
    setPreview(null);
    client.resolveGroupInvitation(token).then(
      (p) => setPreview(p ?? {}),
      (e) => setError(invitationErrorText(e)),
    );
  }, [client, token]);
  useEffect(load, [load]);
  useEscapeLayer(onDismiss);

  const name = (typeof preview?.name === "string" && preview.name) || "Group invitation";
  const inviter = (preview?.inviter ?? {}) as Json;
  const join = async () => {
    const session = await sessionToken();
    if (!session) return setError("Sign in to preview and join this group.");
    setJoining(true);
    try {
      const group = (await client.acceptGroupInvitation(session, token)) ?? {};
      const title = (typeof group.title === "string" && group.title) || name;
      setJoined({ text: joinResultText(group.status, title), group });
      // A used token is not offered again, whether or not the group is opened now.
      onJoined?.();
    } catch (e) {
      setError(invitationErrorText(e));
    } finally {
      setJoining(false);
    }
  };

  return (
    <div role="dialog" aria-modal="true" aria-label={name} className="tamsu-invitation-dialog">
      <h2>{name}</h2>
      {error ? (
        <>
          <p role="alert">{error}</p>
          <button type="button" onClick={load}>
            Try again
          </button>
          <button type="button" onClick={onDismiss}>
            Dismiss
          </button>
        </>
      ) : (
        <>
          <p>{preview ? plural(Number(preview.memberCount ?? 0), "member", "members") : "Loading invitation…"}</p>
          {preview && (
            <p>
              {(typeof inviter.displayName === "string" && inviter.displayName) || "A Tamsu user"} invited you to join.
              You will not add this person or any group member as a contact.
            </p>
          )}
          {preview && <p>{invitationExpiryText(typeof preview.expiresAt === "string" ? preview.expiresAt : null)}</p>}
          {joined ? (
            <>
              <p role="status">{joined.text}</p>
              <button
                type="button"
                onClick={() => {
                  groupJoined.notify(joined.group);
                  onDismiss();
                }}
              >
                Open group
              </button>
            </>
          ) : (
            <button type="button" disabled={!preview || joining} onClick={() => void join()}>
              Join group
            </button>
          )}
          <button type="button" aria-label="Dismiss group invitation" onClick={onDismiss}>
            Not now
          </button>
        </>
      )}
    </div>
  );
}
