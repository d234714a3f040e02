// Cloud envelopes inside canonical message texts, read through the envelope codecs for the projection.
import { decodeAgentResponse } from "../envelopes/agentResponse";
import { AGENT_CANCEL_PREFIX, AGENT_RESPONSE_PREFIX, DIRECT_PREFIX, GROUP_PREFIX } from "../envelopes/codec";
import { decodeDirectEnvelope, isControlMessage } from "../envelopes/direct";
import { decodeGroupEnvelope } from "../envelopes/group";
import type { Json, JsonObject } from "./canonical";
import type { DecodedEnvelope } from "./messageRead";

function json(value: unknown): Json {
  return JSON.parse(JSON.stringify(value ?? null)) as Json;
}

/** Null for plain texts; an envelope that cannot be read is unreadable, never an exception. */
export function readCloudEnvelope(text: string): DecodedEnvelope | null {
  try {
    if (text.startsWith(AGENT_CANCEL_PREFIX)) return { readable: true, control: true, text: "" };
    if (text.startsWith(DIRECT_PREFIX)) {
      const envelope = decodeDirectEnvelope(text);
      if (!envelope) return { readable: false };
      const fields: JsonObject = { mentions: json(envelope.mentions) };
      if (envelope.messageAction) fields.messageAction = json(envelope.messageAction);
      return {
        readable: true,
        text: envelope.text,
        fields,
        synchronizationOnly: envelope.synchronizationOnly,
        control: isControlMessage(text),
      };
    }
    if (text.startsWith(AGENT_RESPONSE_PREFIX)) {
      const response = decodeAgentResponse(text);
      if (!response) return { readable: false };
      const fields: JsonObject = { requestMessageId: response.requestId };
      if (response.deliveryState) fields.deliveryState = response.deliveryState;
      if (response.execution) fields.execution = json(response.execution);
      return { readable: true, text: response.text, fields };
    }
    if (text.startsWith(GROUP_PREFIX)) {
      const envelope = decodeGroupEnvelope(text);
      if (!envelope) return { readable: false };
      const message = envelope.message;
      if (envelope.kind !== "group-message" || !message) return { readable: true, control: true, text: "" };
      const fields: JsonObject = { mentions: json(message.mentions ?? []) };
      if (message.replyToMessageId) fields.replyToMessageId = message.replyToMessageId;
      if (message.requestId) fields.requestMessageId = message.requestId;
      return { readable: true, text: message.text, fields };
    }
    return null;
  } catch {
    return { readable: false };
  }
}
