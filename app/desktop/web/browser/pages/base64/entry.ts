// The envelope codec with chromium's own Base64 reader and writer and with the script's.
import { base64UrlFromBytes, base64UrlFromText, textFromBase64Url, useNativeBase64 } from "../../../src/shared/base64url";

const using = <T>(native: boolean, f: () => T): T => {
  const had = useNativeBase64(native);
  try {
    return f();
  } finally {
    useNativeBase64(had);
  }
};
const read = (text: string, from: number, native: boolean) => using(native, () => textFromBase64Url(text, from));
(window as unknown as Record<string, unknown>).__codec = {
  hasNative: () => useNativeBase64(true) || useNativeBase64(true),
  read: (text: string, from: number) => ({ native: read(text, from, true), script: read(text, from, false) }),
  encode: (text: string, prefix: string) => ({ native: using(true, () => base64UrlFromText(text, prefix)), script: using(false, () => base64UrlFromText(text, prefix)) }),
  fromBytes: (bytes: number[]) => ({ native: using(true, () => base64UrlFromBytes(Uint8Array.from(bytes))), script: using(false, () => base64UrlFromBytes(Uint8Array.from(bytes))) }),
};
