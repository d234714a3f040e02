// The envelope codec with chromium's own Base64 reader and with the script's.
import { base64UrlFromText, textFromBase64Url, useNativeBase64 } from "../../../src/shared/base64url";

const read = (text: string, from: number, native: boolean) => {
  const had = useNativeBase64(native);
  try {
    return textFromBase64Url(text, from);
  } finally {
    useNativeBase64(had);
  }
};
(window as unknown as Record<string, unknown>).__codec = {
  hasNative: () => useNativeBase64(true) || useNativeBase64(true),
  read: (text: string, from: number) => ({ native: read(text, from, true), script: read(text, from, false) }),
  encode: (text: string, prefix: string) => base64UrlFromText(text, prefix),
};
