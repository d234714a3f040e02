// The web view's camera and microphone as the call controller uses them.
import type { MediaAccess } from "./roomClient";

export function browserMediaAccess(): MediaAccess {
  const devices = () => (typeof navigator !== "undefined" ? navigator.mediaDevices : undefined);
  return {
    async check(video) {
      const media = devices();
      if (!media?.getUserMedia)
        throw Object.assign(new Error("Tamsu could not access your microphone or camera."), {
          name: "NotSupportedError",
        });
      const stream = await media.getUserMedia({ audio: true, video });
      for (const track of stream.getTracks()) track.stop();
    },
    async devices() {
      const media = devices();
      if (!media?.enumerateDevices) throw new Error("no device list");
      return (await media.enumerateDevices()).map((d) => ({ deviceId: d.deviceId, kind: d.kind, label: d.label }));
    },
    onDeviceChange(listener) {
      const media = devices();
      if (!media?.addEventListener) return () => {};
      media.addEventListener("devicechange", listener);
      return () => media.removeEventListener("devicechange", listener);
    },
    canSelectAudioOutput() {
      return typeof HTMLMediaElement !== "undefined" && "setSinkId" in HTMLMediaElement.prototype;
    },
  };
}
