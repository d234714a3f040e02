import { describe, expect, it } from "vitest";
import { outgoingOf, startComposerUpload } from "../../src/attachments/composerCloud";
import { UploadProgressTable } from "../../src/attachments/uploadProgress";
import { LivePhotoGroups, prepareMessageAttachments } from "../../src/media/uploadPreparation";
import { watchVoiceUploads } from "../../src/voice/earlyUpload";
import { VoiceRecorder } from "../../src/voice/recorder";

const flush = async () => {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
};

// A recorder over a scripted back end: a 5 s recording at /voice/a.m4a, its trim at /voice/trimmed.m4a.
function rig(cloudChat: boolean) {
  const recorder = new VoiceRecorder({
    invoke: async <T>(name: string) => {
      if (name === "desktop_voice_record_stop") return { path: "/voice/a.m4a", sizeBytes: 4000, durationMs: 5000 } as T;
      if (name === "desktop_voice_trim") return "/voice/trimmed.m4a" as T;
      return null as T;
    },
    now: () => 0,
    setTimer: () => 0,
    clearTimer: () => {},
  });
  const log: string[] = [];
  const stop = watchVoiceUploads(recorder, {
    cloudChat: () => cloudChat,
    start: (path) => log.push(`start ${path}`),
    cancel: (path) => log.push(`cancel ${path}`),
  });
  return { recorder, log, stop };
}

type Rig = ReturnType<typeof rig>;
const sent = (r: Rig) => r.recorder.send(async () => {});
const refused = (r: Rig) =>
  r.recorder.send(async () => {
    throw new Error("offline");
  });

describe("a voice recording's upload in a cloud chat", () => {
  it.each<[string, boolean, (r: Rig) => Promise<unknown>, string[]]>([
    [
      "starts when it is stopped; the send takes it over",
      true,
      async (r) => (await r.recorder.stop(), await sent(r)),
      ["start /voice/a.m4a"],
    ],
    ["starts when Stop and send stops it", true, (r) => sent(r), ["start /voice/a.m4a"]],
    [
      "is cancelled when the recording is discarded",
      true,
      async (r) => (await r.recorder.stop(), await r.recorder.discard()),
      ["start /voice/a.m4a", "cancel /voice/a.m4a"],
    ],
    [
      "is cancelled for the untrimmed file when a trim replaces it, and the trimmed one goes up",
      true,
      async (r) => (await r.recorder.stop(), r.recorder.setTrim({ startMs: 1000, endMs: 5000 }), await sent(r)),
      ["start /voice/a.m4a", "cancel /voice/a.m4a", "start /voice/trimmed.m4a"],
    ],
    [
      "stays while a failed send keeps the recording, and goes with its discard",
      true,
      async (r) => (await r.recorder.stop(), await refused(r), await r.recorder.discard()),
      ["start /voice/a.m4a", "cancel /voice/a.m4a"],
    ],
    [
      "does not start in a chat with the local agent",
      false,
      async (r) => (await r.recorder.stop(), await r.recorder.discard()),
      [],
    ],
  ])("%s", async (_name, cloudChat, act, log) => {
    const r = rig(cloudChat);
    await r.recorder.start();
    await act(r);
    await flush();
    r.stop();
    expect(r.log).toEqual(log);
  });

  it("is the upload the voice send then waits for: the recording goes up once", async () => {
    const uploads: Array<Record<string, unknown>> = [];
    let finish: (value: unknown) => void = () => {};
    const table = new UploadProgressTable({
      invoke: (async (name: string, args?: Record<string, unknown>) => {
        if (name !== "desktop_cloud_attachment_upload") return null;
        uploads.push(args ?? {});
        return new Promise((resolve) => (finish = resolve));
      }) as never,
      listen: () => () => {},
      newId: () => `r${uploads.length + 1}`,
      now: () => 0,
      setTimer: () => 0,
      clearTimer: () => {},
    });
    await Promise.race([
      startComposerUpload("/voice/a.m4a", "audio/mp4", {
        session: async () => ({ accountId: "acct_me" }),
        uploads: table,
      }),
      Promise.resolve(),
    ]);
    // The record the voice send prepares.
    const sending = prepareMessageAttachments(
      [outgoingOf({ kind: "file", name: "Voice message.m4a", localPath: "/voice/a.m4a", mimeType: "audio/mp4" }, 0)],
      "acct_me",
      {
        desktop: true,
        uploadPath: (path, type, account) => table.upload(path, type, account),
        readFile: async () => new Uint8Array(),
        rememberPath: async () => {},
        cachePreview: async () => {},
        groups: new LivePhotoGroups(),
      },
    );
    finish({ attachmentId: "att_voice", sizeBytes: 4000 });
    expect((await sending)[0]).toMatchObject({ attachmentId: "att_voice" });
    expect(uploads).toEqual([
      { requestId: "r1", path: "/voice/a.m4a", contentType: "audio/mp4", expectedAccountId: "acct_me" },
    ]);
  });
});
