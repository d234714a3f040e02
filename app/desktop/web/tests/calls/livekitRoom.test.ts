import { afterEach, describe, expect, it, vi } from "vitest";
import { createRoomClient } from "../../src/calls/livekitRoom";

afterEach(() => vi.restoreAllMocks());

describe("the media room client", () => {
  it("turns a room it cannot reach into the reason name, without the token in the error or a log line", async () => {
    const logs = [
      vi.spyOn(console, "log"),
      vi.spyOn(console, "info"),
      vi.spyOn(console, "warn"),
      vi.spyOn(console, "error"),
      vi.spyOn(console, "debug"),
    ];
    // jsdom has no WebRTC; the library only checks that a peer connection exists before it dials the room.
    vi.stubGlobal(
      "RTCPeerConnection",
      class {
        addTrack() {}
      },
    );
    const room = createRoomClient({ adaptiveStream: false, dynacast: true, resolution: "1080p" });
    const failure = await room.connect("ws://127.0.0.1:9/rtc", "secret-media-token").then(
      () => null,
      (error: unknown) => error as { reason?: string; message: string },
    );
    expect(failure?.reason).toBe("ServerUnreachable");
    expect(failure!.message).not.toContain("secret-media-token");
    expect(JSON.stringify(logs.map((l) => l.mock.calls))).not.toContain("secret-media-token");
    await room.disconnect();
  });
});
