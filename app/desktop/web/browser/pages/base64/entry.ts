// The envelope codec with chromium's own Base64 reader and writer and with the script's.
import {
  base64UrlFromBytes,
  base64UrlFromText,
  textFromBase64Url,
  chooseNativeBase64,
} from "../../../src/shared/base64url";
import { GROUP_PREFIX } from "../../../src/envelopes/codec";
import {
  decodeGroupEnvelope,
  encodeGroupEnvelope,
  readGroupEnvelope,
  type GroupEnvelope,
} from "../../../src/envelopes/group";

const using = <T>(native: boolean, f: () => T): T => {
  const had = chooseNativeBase64(native);
  try {
    return f();
  } finally {
    chooseNativeBase64(had);
  }
};
const read = (text: string, from: number, native: boolean) => using(native, () => textFromBase64Url(text, from));
(window as unknown as Record<string, unknown>).__codec = {
  hasNative: () => chooseNativeBase64(true) || chooseNativeBase64(true),
  read: (text: string, from: number) => ({ native: read(text, from, true), script: read(text, from, false) }),
  encode: (text: string, prefix: string) => ({
    native: using(true, () => base64UrlFromText(text, prefix)),
    script: using(false, () => base64UrlFromText(text, prefix)),
  }),
  // Each JSON as a text read after those before it (whose member lists it may
  // know), beside the same JSON read as an object; and encoded again, beside
  // the script's Base64 of the normalised envelope's JSON.
  groups: (jsons: string[]) =>
    jsons.map((json) => {
      const read = readGroupEnvelope(JSON.parse(json));
      const normalised = read && {
        ...read,
        actor: { ...read.actor, avatarUrl: null, agentAvatarUrl: null },
        participants: read.participants.map((p) => ({ ...p, avatarUrl: null })),
      };
      return {
        decoded: JSON.stringify(decodeGroupEnvelope(base64UrlFromText(json, GROUP_PREFIX))),
        read: JSON.stringify(read),
        encoded:
          read &&
          encodeGroupEnvelope(read as GroupEnvelope) ===
            using(false, () => base64UrlFromText(JSON.stringify(normalised), GROUP_PREFIX)),
      };
    }),
  fromBytes: (bytes: number[]) => ({
    native: using(true, () => base64UrlFromBytes(Uint8Array.from(bytes))),
    script: using(false, () => base64UrlFromBytes(Uint8Array.from(bytes))),
  }),
};
