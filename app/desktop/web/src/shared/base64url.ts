// URL-safe Base64 without padding over bytes, by table: envelopes are
// encoded and decoded by the thousand when a group's history is read.
const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const CODES = Uint8Array.from(ALPHABET, (c) => c.charCodeAt(0));
const VALUES = new Int16Array(128).fill(-1);
for (let i = 0; i < 64; i += 1) VALUES[ALPHABET.charCodeAt(i)] = i;
let bytesBuffer = new Uint8Array(4096);
let asciiBuffer = new Uint8Array(4096);
let unitsBuffer = new Uint16Array(4096);
// Texts are made by String.fromCharCode, in the script engine's own heap. A
// TextDecoder call is quicker alone, but in chromium its texts are held
// outside that heap and freed one by one after each collection: with ten
// thousand envelopes those frees took longer than the decoding itself.
const CHUNK = 4096;

function codesToString(codes: Uint8Array | Uint16Array, length: number): string {
  if (length <= CHUNK) return String.fromCharCode.apply(null, codes.subarray(0, length) as unknown as number[]);
  const parts: string[] = [];
  for (let i = 0; i < length; i += CHUNK) parts.push(String.fromCharCode.apply(null, codes.subarray(i, Math.min(length, i + CHUNK)) as unknown as number[]));
  return parts.join("");
}

const asciiText = (bytes: Uint8Array, length: number) => codesToString(bytes, length);
const unitsToString = (units: Uint16Array, length: number) => codesToString(units, length);

// The text is made in one piece from a buffer of codes: appending pieces to
// a string builds a rope of thousands of nodes per envelope, which the engine
// keeps alive and flattens later, at a cost that grows with every kept text.
export function base64UrlFromBytes(bytes: Uint8Array): string {
  const length = bytes.length;
  const whole = length - (length % 3);
  const rest = length - whole;
  const outLength = (whole / 3) * 4 + (rest === 0 ? 0 : rest + 1);
  if (asciiBuffer.length < outLength) asciiBuffer = new Uint8Array(outLength + 1024);
  const out = asciiBuffer;
  let o = 0;
  for (let i = 0; i < whole; i += 3) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out[o] = CODES[n >> 18];
    out[o + 1] = CODES[(n >> 12) & 63];
    out[o + 2] = CODES[(n >> 6) & 63];
    out[o + 3] = CODES[n & 63];
    o += 4;
  }
  if (rest === 1) {
    const n = bytes[whole];
    out[o++] = CODES[n >> 2];
    out[o++] = CODES[(n & 3) << 4];
  } else if (rest === 2) {
    const n = (bytes[whole] << 8) | bytes[whole + 1];
    out[o++] = CODES[n >> 10];
    out[o++] = CODES[(n >> 4) & 63];
    out[o++] = CODES[(n & 15) << 2];
  }
  return asciiText(out, o);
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

// Text to and from URL-safe Base64 of its UTF-8 over reused buffers, the
// UTF-8 in script, without a TextEncoder call or a text of its own per step.

// `prefix` (ASCII) is written in front: concatenated afterwards it would make
// a rope that every later read of the text has to flatten first.
export function base64UrlFromText(text: string, prefix = ""): string {
  const length = text.length;
  if (bytesBuffer.length < length * 3) bytesBuffer = new Uint8Array(length * 3 + 1024);
  const bytes = bytesBuffer;
  let n = 0;
  for (let i = 0; i < length; i += 1) {
    let c = text.charCodeAt(i);
    if (c < 0x80) {
      bytes[n++] = c;
    } else if (c < 0x800) {
      bytes[n++] = 0xc0 | (c >> 6);
      bytes[n++] = 0x80 | (c & 63);
    } else {
      if (c >= 0xd800 && c <= 0xdfff) {
        const next = i + 1 < length ? text.charCodeAt(i + 1) : 0;
        if (c <= 0xdbff && next >= 0xdc00 && next <= 0xdfff) {
          c = 0x10000 + ((c - 0xd800) << 10) + (next - 0xdc00);
          i += 1;
          bytes[n++] = 0xf0 | (c >> 18);
          bytes[n++] = 0x80 | ((c >> 12) & 63);
          bytes[n++] = 0x80 | ((c >> 6) & 63);
          bytes[n++] = 0x80 | (c & 63);
          continue;
        }
        c = 0xfffd;
      }
      bytes[n++] = 0xe0 | (c >> 12);
      bytes[n++] = 0x80 | ((c >> 6) & 63);
      bytes[n++] = 0x80 | (c & 63);
    }
  }
  const outLength = prefix.length + Math.ceil((n * 4) / 3);
  if (asciiBuffer.length < outLength) asciiBuffer = new Uint8Array(outLength + 1024);
  const out = asciiBuffer;
  const whole = n - (n % 3);
  let o = 0;
  for (; o < prefix.length; o += 1) out[o] = prefix.charCodeAt(o);
  for (let i = 0; i < whole; i += 3) {
    const v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out[o] = CODES[v >> 18];
    out[o + 1] = CODES[(v >> 12) & 63];
    out[o + 2] = CODES[(v >> 6) & 63];
    out[o + 3] = CODES[v & 63];
    o += 4;
  }
  if (n - whole === 1) {
    const v = bytes[whole];
    out[o++] = CODES[v >> 2];
    out[o++] = CODES[(v & 3) << 4];
  } else if (n - whole === 2) {
    const v = (bytes[whole] << 8) | bytes[whole + 1];
    out[o++] = CODES[v >> 10];
    out[o++] = CODES[(v >> 4) & 63];
    out[o++] = CODES[(v & 15) << 2];
  }
  return asciiText(out, o);
}

// The text whose UTF-8 the Base64 carries, or null when either is malformed
// (overlong forms, surrogates and code points past U+10FFFF included).
export function textFromBase64Url(text: string, from = 0): string | null {
  const length = text.length - from;
  if (length % 4 === 1) return null;
  const byteLength = Math.floor((length * 3) / 4);
  if (bytesBuffer.length < byteLength) bytesBuffer = new Uint8Array(byteLength + 1024);
  const bytes = bytesBuffer;
  let o = 0;
  let i = from;
  const end = text.length;
  for (; i + 4 <= end; i += 4) {
    const a = text.charCodeAt(i), b = text.charCodeAt(i + 1), c = text.charCodeAt(i + 2), d = text.charCodeAt(i + 3);
    if ((a | b | c | d) > 127) return null;
    const va = VALUES[a], vb = VALUES[b], vc = VALUES[c], vd = VALUES[d];
    if ((va | vb | vc | vd) < 0) return null;
    const v = (va << 18) | (vb << 12) | (vc << 6) | vd;
    bytes[o] = v >> 16;
    bytes[o + 1] = (v >> 8) & 255;
    bytes[o + 2] = v & 255;
    o += 3;
  }
  if (i < end) {
    let v = 0;
    for (let k = i; k < end; k += 1) {
      const ch = text.charCodeAt(k);
      const x = ch > 127 ? -1 : VALUES[ch];
      if (x < 0) return null;
      v = (v << 6) | x;
    }
    if (end - i === 2) bytes[o++] = v >> 4;
    else {
      bytes[o++] = v >> 10;
      bytes[o++] = (v >> 2) & 255;
    }
  }
  let high = 0;
  for (let k = 0; k < o; k += 1) high |= bytes[k];
  if (high < 0x80) return asciiText(bytes, o);
  if (unitsBuffer.length < o) unitsBuffer = new Uint16Array(o + 1024);
  const units = unitsBuffer;
  let u = 0;
  for (let k = 0; k < o; ) {
    const b0 = bytes[k];
    if (b0 < 0x80) {
      units[u++] = b0;
      k += 1;
      continue;
    }
    if (b0 >= 0xc2 && b0 < 0xe0) {
      if (k + 1 >= o) return null;
      const b1 = bytes[k + 1];
      if ((b1 & 0xc0) !== 0x80) return null;
      units[u++] = ((b0 & 31) << 6) | (b1 & 63);
      k += 2;
    } else if (b0 >= 0xe0 && b0 < 0xf0) {
      if (k + 2 >= o) return null;
      const b1 = bytes[k + 1], b2 = bytes[k + 2];
      if ((b1 & 0xc0) !== 0x80 || (b2 & 0xc0) !== 0x80) return null;
      const cp = ((b0 & 15) << 12) | ((b1 & 63) << 6) | (b2 & 63);
      if (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff)) return null;
      units[u++] = cp;
      k += 3;
    } else if (b0 >= 0xf0 && b0 < 0xf5) {
      if (k + 3 >= o) return null;
      const b1 = bytes[k + 1], b2 = bytes[k + 2], b3 = bytes[k + 3];
      if ((b1 & 0xc0) !== 0x80 || (b2 & 0xc0) !== 0x80 || (b3 & 0xc0) !== 0x80) return null;
      const cp = ((b0 & 7) << 18) | ((b1 & 63) << 12) | ((b2 & 63) << 6) | (b3 & 63);
      if (cp < 0x10000 || cp > 0x10ffff) return null;
      units[u++] = 0xd800 + ((cp - 0x10000) >> 10);
      units[u++] = 0xdc00 + ((cp - 0x10000) & 1023);
      k += 4;
    } else {
      return null;
    }
  }
  return unitsToString(units, u);
}
