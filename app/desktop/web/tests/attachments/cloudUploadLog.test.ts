import { randomBytes } from "node:crypto";
import { describe, expect, it } from "vitest";
import { CloudApiClient } from "../../src/cloud/api";
import { CloudAccount } from "../../src/cloud/account";
import { cloudSessionStore } from "../../src/cloud/sessionStore";
import { fakeCloudForBlock } from "../support/fakeCloud";

const cloud = fakeCloudForBlock();

describe("the fake cloud's request log over uploads", () => {
  it("notes an upload's binary bytes by their size, keeps text bodies whole, and serves the bytes back unchanged", async () => {
    const client = new CloudApiClient({ origin: cloud.origin() });
    const account = new CloudAccount({ client });
    await account.signUp({ email: "uploads@example.test", password: "long enough" });
    const { token } = (await cloudSessionStore.load())!;
    account.dispose();

    // Binary bytes (not UTF-8), and a text file that is.
    const photo = new Uint8Array(randomBytes(1024 * 1024));
    photo[0] = 0xff;
    const note = new TextEncoder().encode("a plain note");
    const uploads: Array<[Uint8Array, string, unknown]> = [
      [photo, "image/png", { sizeBytes: photo.length }],
      [note, "text/plain", "a plain note"],
    ];
    for (const [bytes, type, logged] of uploads) {
      const id = await client.initiateAttachment(token);
      await client.uploadAttachment(token, id, bytes, type);
      const log = (await (await fetch(`${cloud.origin()}/__fake/log`)).json()) as Array<{
        method: string;
        path: string;
        body: unknown;
      }>;
      const entry = log.find((e) => e.method === "PUT" && e.path === `/v1/cloud/attachments/${id}/upload`);
      expect(entry?.body).toEqual(logged);
      const served = await fetch(`${cloud.origin()}/v1/cloud/attachments/${id}/content`, {
        headers: { authorization: `Bearer ${token}` },
      });
      expect(Buffer.from(await served.arrayBuffer()).equals(Buffer.from(bytes))).toBe(true);
    }
  });
});
