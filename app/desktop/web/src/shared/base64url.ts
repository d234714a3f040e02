// URL-safe Base64 without padding over bytes, by table: envelopes are
// encoded and decoded by the thousand when a group's history is read.
const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const CODES = Uint8Array.from(ALPHABET, (c) => c.charCodeAt(0));
const VALUES = new Int16Array(128).fill(-1);
for (let i = 0; i < 64; i += 1) VALUES[ALPHABET.charCodeAt(i)] = i;
// Same for every window: scratch buffers, used by one call at a time: nothing runs between.
let bytesBuffer = new Uint8Array(4096);
let asciiBuffer = new Uint8Array(4096);

// Texts with any byte past ASCII are made by a TextDecoder. "fatal" rejects
// what is no UTF-8 (overlong forms, surrogates, code points past U+10FFFF,
// cut sequences); a leading byte order mark stays a character. ASCII (the
// JSON of most envelopes) is made in script: chromium makes each decoder
// text outside the script heap with a handle of its own, some 30 µs apiece
// for texts not met just before, ten times the script's copy.
const utf8 = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true });

// Texts that are kept (the envelopes made here) are made in the script
// engine's own heap: chromium holds a TextDecoder's texts outside it, and
// thousands of kept ones there made every later collection slower. The codes
// go through a reused plain array, which the call takes as it is.
const CHUNK = 1024;
const chunkCodes: number[] = new Array<number>(CHUNK).fill(0);

function asciiText(codes: Uint8Array, length: number): string {
  const parts: string[] = [];
  let i = 0;
  for (; i + CHUNK <= length; i += CHUNK) {
    for (let k = 0; k < CHUNK; k += 1) chunkCodes[k] = codes[i + k];
    parts.push(String.fromCharCode.apply(null, chunkCodes));
  }
  if (i < length) parts.push(String.fromCharCode.apply(null, codes.subarray(i, length) as unknown as number[]));
  return parts.length === 1 ? parts[0] : parts.join("");
}

// The engine's own Base64 reader and writer where it has them (chromium,
// recent WebKit; not node 20): the reader writes into the reused buffer
// without a text per step, the writer makes the text without a code list.
type FromBase64 = (
  this: Uint8Array,
  text: string,
  options: { alphabet: "base64url" },
) => { read: number; written: number };
type ToBase64 = (this: Uint8Array, options: { alphabet: "base64url"; omitPadding: true }) => string;
const nativeFromBase64 = (Uint8Array.prototype as unknown as { setFromBase64?: FromBase64 }).setFromBase64;
const nativeToBase64 = (Uint8Array.prototype as unknown as { toBase64?: ToBase64 }).toBase64;
const WRITE_OPTIONS = { alphabet: "base64url", omitPadding: true } as const;
// Same for every window: what the engine offers.
let useNative = typeof nativeFromBase64 === "function";
let useNativeWriter = typeof nativeToBase64 === "function";
// Both readers and both writers are tested in the engines that have both.
/** @internal */
export function chooseNativeBase64(on: boolean): boolean {
  const had = useNative;
  useNative = on && typeof nativeFromBase64 === "function";
  useNativeWriter = on && typeof nativeToBase64 === "function";
  return had;
}

// The text is made in one piece from a buffer of codes: appending pieces to
// a string builds a rope of thousands of nodes per envelope, which the engine
// keeps alive and flattens later, at a cost that grows with every kept text.
export function base64UrlFromBytes(bytes: Uint8Array): string {
  if (useNativeWriter) return nativeToBase64!.call(bytes, WRITE_OPTIONS);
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

// Text to and from URL-safe Base64 of its UTF-8 over reused buffers, the
// UTF-8 in script, without a TextEncoder call or a text of its own per step.
// A text is built as bytes first (`startBytes`, `putText`, `putBytes`), so
// that parts known in advance can be copied in as bytes.
// Same for every window: the scratch buffer's fill, used by one call at a time.
let written = 0;

function reserve(extra: number) {
  if (bytesBuffer.length >= written + extra) return;
  const grown = new Uint8Array(Math.max(bytesBuffer.length * 2, written + extra + 1024));
  grown.set(bytesBuffer.subarray(0, written));
  bytesBuffer = grown;
}

export function startBytes() {
  written = 0;
}

export function putBytes(bytes: Uint8Array) {
  reserve(bytes.length);
  bytesBuffer.set(bytes, written);
  written += bytes.length;
}

// The UTF-8 of `text` from `from` to `to`; a lone surrogate becomes U+FFFD.
export function putText(text: string, from = 0, to = text.length) {
  const length = to;
  reserve((to - from) * 3);
  const bytes = bytesBuffer;
  let n = written;
  for (let i = from; i < length; i += 1) {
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
  written = n;
}

// `text` put as a JSON string when all of it is printable ASCII that JSON
// writes as it is (no quote, back slash or control character); false, with
// nothing put, otherwise.
export function putPlainJsonString(text: string): boolean {
  const length = text.length;
  reserve(length + 2);
  const bytes = bytesBuffer;
  let n = written;
  bytes[n++] = 0x22;
  for (let i = 0; i < length; i += 1) {
    const c = text.charCodeAt(i);
    if (c < 0x20 || c > 0x7e || c === 0x22 || c === 0x5c) return false;
    bytes[n++] = c;
  }
  bytes[n++] = 0x22;
  written = n;
  return true;
}

// The bytes put so far, as a copy.
export function bytesPut(): Uint8Array {
  return bytesBuffer.slice(0, written);
}

// `prefix` (ASCII) followed by the URL-safe Base64 of the bytes put so far,
// as one flat text: a rope of the two would be flattened by its first read,
// and a text flattened only once it is old cost ten times its making.
export function base64UrlOfBytesPut(prefix = ""): string {
  if (useNativeWriter)
    return prefix
      ? [prefix, nativeToBase64!.call(bytesBuffer.subarray(0, written), WRITE_OPTIONS)].join("")
      : nativeToBase64!.call(bytesBuffer.subarray(0, written), WRITE_OPTIONS);
  const n = written;
  const bytes = bytesBuffer;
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

export function base64UrlFromText(text: string, prefix = ""): string {
  startBytes();
  putText(text);
  return base64UrlOfBytesPut(prefix);
}

// The bytes of the URL-safe Base64 after `from` in a buffer that the next
// call reuses, or null when it is no Base64.
export function readBase64Url(text: string, from = 0): Uint8Array | null {
  const length = text.length - from;
  if (length % 4 === 1) return null;
  const byteLength = Math.floor((length * 3) / 4);
  if (bytesBuffer.length < byteLength) bytesBuffer = new Uint8Array(byteLength + 1024);
  const bytes = bytesBuffer;
  if (useNative) {
    // It also takes white space and "=", which the counts then show: the
    // script reader below decides those. Whatever it refuses is no Base64.
    try {
      const done = nativeFromBase64!.call(bytes, from ? text.slice(from) : text, { alphabet: "base64url" });
      if (done.read === length && done.written === byteLength) return bytes.subarray(0, byteLength);
    } catch {
      return null;
    }
  }
  let o = 0;
  let i = from;
  const end = text.length;
  for (; i + 4 <= end; i += 4) {
    const a = text.charCodeAt(i),
      b = text.charCodeAt(i + 1),
      c = text.charCodeAt(i + 2),
      d = text.charCodeAt(i + 3);
    if ((a | b | c | d) > 127) return null;
    const va = VALUES[a],
      vb = VALUES[b],
      vc = VALUES[c],
      vd = VALUES[d];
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
  return bytes.subarray(0, o);
}

// The text whose UTF-8 the Base64 carries, or null when either is malformed
// (overlong forms, surrogates and code points past U+10FFFF included).
export function textFromBase64Url(text: string, from = 0): string | null {
  const bytes = readBase64Url(text, from);
  return bytes && textFromUtf8(bytes);
}

// The text of UTF-8 bytes, or null when they are malformed.
export function textFromUtf8(bytes: Uint8Array): string | null {
  const length = bytes.length;
  let i = 0;
  while (i < length && bytes[i] < 0x80) i += 1;
  if (i === length) return asciiText(bytes, length);
  try {
    return utf8.decode(bytes);
  } catch {
    return null;
  }
}
