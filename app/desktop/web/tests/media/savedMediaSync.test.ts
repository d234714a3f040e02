import { describe, expect, it } from "vitest";
import { CloudApiClient } from "../../src/cloud/api";
import { CloudAccount } from "../../src/cloud/account";
import { cloudSessionStore } from "../../src/cloud/sessionStore";
import { readLibrary, writeLibrary, type SavedMediaItem } from "../../src/media/savedMedia";
import {
  deleteSavedMedia,
  syncLibrary,
  type LibrarySyncDeps,
  type SavedMediaSession,
} from "../../src/media/savedMediaSync";
import { fakeCloudForBlock } from "../support/fakeCloud";

const cloud = fakeCloudForBlock();

const log = async () =>
  (await (await fetch(`${cloud.origin()}/__fake/log`)).json()) as Array<{ method: string; path: string }>;

async function signedUp(email: string): Promise<{ client: CloudApiClient; session: SavedMediaSession }> {
  const client = new CloudApiClient({ origin: cloud.origin() });
  const account = new CloudAccount({ client });
  await account.signUp({ email, password: "long enough" });
  const entry = (await cloudSessionStore.load())!;
  account.dispose();
  return { client, session: { token: entry.token, accountId: entry.accountId } };
}

function memory() {
  const map = new Map<string, string>();
  return { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v) };
}

/** One device: its local storage and attachment files, over the real cloud routes. */
function device(client: CloudApiClient, over: Partial<LibrarySyncDeps> = {}) {
  const files = new Map<string, Uint8Array>();
  let next = 0;
  const deps: LibrarySyncDeps = {
    storage: memory(),
    list: (token) => client.expressiveMedia(token),
    save: (token, item) => client.saveExpressiveMedia(token, item),
    remove: (token, id) => client.deleteExpressiveMedia(token, id),
    upload: async (session, item) => {
      const bytes = files.get(item.path);
      if (!bytes) throw new Error("missing file");
      const id = await client.initiateAttachment(session.token);
      await client.uploadAttachment(session.token, id, bytes, item.mimeType);
      return id;
    },
    fetch: async (token, item) => {
      const reply = await fetch(`${cloud.origin()}/v1/cloud/attachments/${item.attachmentId}/content`, {
        headers: { authorization: `Bearer ${token}` },
      });
      if (!reply.ok) throw new Error(`content ${reply.status}`);
      const bytes = new Uint8Array(await reply.arrayBuffer());
      const path = `/fetched/${(next += 1)}-${item.name}`;
      files.set(path, bytes);
      return path;
    },
    now: () => 1000,
    warn: () => {},
    ...over,
  };
  return { deps, files };
}

const local = (path: string, kind: "sticker" | "gif", name: string, createdAtMs: number): SavedMediaItem => ({
  id: `${kind}:${path}`,
  kind,
  name,
  path,
  mimeType: kind === "gif" ? "image/gif" : "image/png",
  sizeBytes: 3,
  createdAtMs,
  width: 8,
  height: 8,
  cloudItemId: null,
  attachmentId: null,
});

describe("the cloud copy of the saved stickers and GIFs", () => {
  it("uploads what the cloud lacks, fetches it on another device, and a deletion there drops it here", async () => {
    const { client, session } = await signedUp("media@example.test");
    const a = device(client);
    a.files.set("/a/cat.png", new Uint8Array([1, 2, 3]));
    a.files.set("/a/dance.gif", new Uint8Array([4, 5, 6]));
    writeLibrary(a.deps.storage, session.accountId, [
      local("/a/cat.png", "sticker", "cat.png", 2),
      local("/a/dance.gif", "gif", "dance.gif", 1),
    ]);
    await syncLibrary(session, a.deps);
    const uploaded = readLibrary(a.deps.storage, session.accountId);
    expect(uploaded.every((i) => i.cloudItemId && i.attachmentId)).toBe(true);
    expect((await client.expressiveMedia(session.token)).map((i) => [i.kind, i.name])).toEqual([
      ["sticker", "cat.png"],
      ["gif", "dance.gif"],
    ]);

    const b = device(client);
    await syncLibrary(session, b.deps);
    const fetched = readLibrary(b.deps.storage, session.accountId);
    const byName = (list: SavedMediaItem[]) => list.map((i) => [i.kind, i.name, i.cloudItemId, i.attachmentId]).sort();
    expect(byName(fetched)).toEqual(byName(uploaded));
    expect(fetched.map((i) => [i.name, [...b.files.get(i.path)!]]).sort()).toEqual([
      ["cat.png", [1, 2, 3]],
      ["dance.gif", [4, 5, 6]],
    ]);

    await deleteSavedMedia(fetched.find((i) => i.kind === "gif")!, session.accountId, session, b.deps);
    expect(readLibrary(b.deps.storage, session.accountId).map((i) => i.name)).toEqual(["cat.png"]);
    await syncLibrary(session, a.deps);
    expect(readLibrary(a.deps.storage, session.accountId).map((i) => i.name)).toEqual(["cat.png"]);
    // Nothing is uploaded twice.
    expect((await log()).filter((e) => e.method === "POST" && e.path === "/v1/cloud/expressive-media")).toHaveLength(2);
  });

  it("skips an item that fails and sends it on a later run; runs asked for meanwhile make one more run", async () => {
    const { client, session } = await signedUp("skip@example.test");
    const a = device(client);
    a.files.set("/a/ok.png", new Uint8Array([9]));
    writeLibrary(a.deps.storage, session.accountId, [
      local("/a/missing.png", "sticker", "missing.png", 2),
      local("/a/ok.png", "sticker", "ok.png", 1),
    ]);
    const first = syncLibrary(session, a.deps);
    const second = syncLibrary(session, a.deps);
    const third = syncLibrary(session, a.deps);
    expect(second).toBe(first);
    expect(third).toBe(first);
    await first;
    expect((await log()).filter((e) => e.method === "GET" && e.path === "/v1/cloud/expressive-media")).toHaveLength(2);
    expect(readLibrary(a.deps.storage, session.accountId).map((i) => [i.name, Boolean(i.cloudItemId)])).toEqual([
      ["missing.png", false],
      ["ok.png", true],
    ]);
    a.files.set("/a/missing.png", new Uint8Array([7]));
    await syncLibrary(session, a.deps);
    expect(readLibrary(a.deps.storage, session.accountId).every((i) => i.cloudItemId)).toBe(true);
  });

  it("keeps an item whose cloud deletion cannot happen, and deletes a local-only item without the cloud", async () => {
    const { client, session } = await signedUp("delete@example.test");
    const a = device(client);
    const gone = { ...local("/a/x.png", "sticker", "x.png", 3), cloudItemId: "em_unknown" };
    const only = local("/a/y.png", "sticker", "y.png", 2);
    writeLibrary(a.deps.storage, session.accountId, [gone, only]);
    await expect(deleteSavedMedia(gone, session.accountId, null, a.deps)).rejects.toThrow(
      "Sign in again before deleting this saved media.",
    );
    await expect(
      deleteSavedMedia(gone, session.accountId, { ...session, accountId: "acct_other" }, a.deps),
    ).rejects.toThrow("Sign in again before deleting this saved media.");
    await expect(deleteSavedMedia(gone, session.accountId, session, a.deps)).rejects.toThrow(
      "Unable to delete that media.",
    );
    expect(readLibrary(a.deps.storage, session.accountId)).toHaveLength(2);
    await deleteSavedMedia(only, session.accountId, null, a.deps);
    expect(readLibrary(a.deps.storage, session.accountId).map((i) => i.name)).toEqual(["x.png"]);
  });
});
