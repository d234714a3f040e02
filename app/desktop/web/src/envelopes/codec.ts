// Text envelopes: a fixed prefix followed by the URL-safe Base64 (without
// padding) of the UTF-8 JSON of an object. Decoding never throws.
import { base64UrlFromText, textFromBase64Url } from "../shared/base64url";

export const DIRECT_PREFIX = "tamsu-cloud-message:";
export const GROUP_PREFIX = "tamsu-cloud-group:";
export const AGENT_RESPONSE_PREFIX = "tamsu-cloud-agent-response:";
export const AGENT_CANCEL_PREFIX = "tamsu-cloud-agent-cancel:";

export function encodeEnvelope(prefix: string, value: unknown): string {
  return base64UrlFromText(JSON.stringify(value), prefix);
}

// The object behind `prefix`, or null when the text is no such envelope.
export function decodeEnvelope(prefix: string, text: unknown): Record<string, unknown> | null {
  if (typeof text !== "string" || !text.startsWith(prefix)) return null;
  const json = textFromBase64Url(text, prefix.length);
  if (json === null) return null;
  try {
    const value: unknown = JSON.parse(json);
    return value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

// Small readers shared by the envelope records.
export type Obj = Record<string, unknown>;
export const isObj = (v: unknown): v is Obj => !!v && typeof v === "object" && !Array.isArray(v);
export const str = (v: unknown): string | null => (typeof v === "string" ? v : null);
export const trimmed = (v: unknown): string | null => {
  const s = typeof v === "string" ? v.trim() : "";
  return s ? s : null;
};
export const wholeAtLeast = (v: unknown, min: number): number | null =>
  typeof v === "number" && Number.isSafeInteger(v) && v >= min ? v : null;
