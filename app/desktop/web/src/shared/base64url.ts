// URL-safe Base64 without padding over bytes, by table: envelopes are
// encoded and decoded by the thousand when a group's history is read.
const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const PAIRS: string[] = [];
for (let i = 0; i < 4096; i += 1) PAIRS.push(ALPHABET[i >> 6] + ALPHABET[i & 63]);
const VALUES = new Int16Array(128).fill(-1);
for (let i = 0; i < 64; i += 1) VALUES[ALPHABET.charCodeAt(i)] = i;

export function base64UrlFromBytes(bytes: Uint8Array): string {
  const parts: string[] = [];
  let chunk = "";
  const whole = bytes.length - (bytes.length % 3);
  for (let i = 0; i < whole; i += 3) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    chunk += PAIRS[n >> 12] + PAIRS[n & 4095];
    if (chunk.length >= 8192) {
      parts.push(chunk);
      chunk = "";
    }
  }
  const rest = bytes.length - whole;
  if (rest === 1) {
    const n = bytes[whole] << 4;
    chunk += ALPHABET[n >> 6] + ALPHABET[n & 63];
  } else if (rest === 2) {
    const n = (bytes[whole] << 10) | (bytes[whole + 1] << 2);
    chunk += ALPHABET[n >> 12] + ALPHABET[(n >> 6) & 63] + ALPHABET[n & 63];
  }
  parts.push(chunk);
  return parts.join("");
}

// The bytes of a URL-safe Base64 text, or null when it is none.
export function bytesFromBase64Url(text: string): Uint8Array | null {
  const length = text.length;
  if (length % 4 === 1) return null;
  const out = new Uint8Array(Math.floor((length * 3) / 4));
  let o = 0;
  let i = 0;
  for (; i + 4 <= length; i += 4) {
    const a = text.charCodeAt(i), b = text.charCodeAt(i + 1), c = text.charCodeAt(i + 2), d = text.charCodeAt(i + 3);
    if ((a | b | c | d) > 127) return null;
    const va = VALUES[a], vb = VALUES[b], vc = VALUES[c], vd = VALUES[d];
    if ((va | vb | vc | vd) < 0) return null;
    const n = (va << 18) | (vb << 12) | (vc << 6) | vd;
    out[o++] = n >> 16;
    out[o++] = (n >> 8) & 255;
    out[o++] = n & 255;
  }
  const rest = length - i;
  if (rest > 0) {
    let n = 0;
    for (let k = 0; k < rest; k += 1) {
      const ch = text.charCodeAt(i + k);
      const v = ch > 127 ? -1 : VALUES[ch];
      if (v < 0) return null;
      n = (n << 6) | v;
    }
    if (rest === 2) out[o++] = n >> 4;
    else {
      out[o++] = n >> 10;
      out[o++] = (n >> 2) & 255;
    }
  }
  return out;
}
