// What the tests of agent requests share: an account signed up on the fake
// cloud, the chat sync's message records, the back end's turn snapshots, a
// voice message and a clock that only tells the time.
import { CloudAccount } from "../../src/cloud/account";
import { CloudApiClient } from "../../src/cloud/api";
import { cloudSessionStore } from "../../src/cloud/sessionStore";
import type { TranscriptionStatus, VoiceMessage } from "../../src/envelopes/records";
import type { LocalMessage } from "../../src/sync/wire";
import type { TurnSnapshot } from "../../src/turns/snapshots";

/** Ada signed up on the fake cloud: her client (its account set), her token and her account id. */
export async function signedUpAda(origin: string) {
  const client = new CloudApiClient({ origin });
  const account = new CloudAccount({ client });
  await account.signUp({ email: "ada@example.test", password: "long enough", displayName: "Ada" });
  const token = (await cloudSessionStore.load())!.token;
  const me = String(account.state.account!.accountId);
  account.dispose();
  client.activeAccountId = me;
  return { client, token, me };
}

/** A message of the chat sync: by default one the account sent itself, in its own chat "session:s". */
export const wireMessage = (over: Partial<LocalMessage> = {}): LocalMessage => ({
  messageId: "r1",
  fromAccountId: "acct_me",
  toAccountId: "acct_me",
  body: "hello",
  createdAt: new Date().toISOString(),
  deliveredAt: null,
  readAt: null,
  direction: "outgoing",
  sessionId: "session:s",
  attachments: [],
  voiceMessage: null,
  planCard: null,
  conversationId: "c",
  conversationSequence: 1,
  clientMessageId: null,
  messageKind: "text",
  canonicalHistoryLocalMessageId: null,
  version: 1,
  editedAt: null,
  deletedAt: null,
  reactions: [],
  ...over,
});

/** The back end's snapshot of a turn, complete and succeeded unless told otherwise. */
export const turnSnapshot = (over: Partial<TurnSnapshot> = {}): TurnSnapshot =>
  ({
    id: "turn-1",
    sessionId: "s",
    prompt: "",
    status: "complete",
    message: "",
    assistantText: "",
    thinkingText: "",
    tools: [],
    completed: true,
    succeeded: true,
    ...over,
  }) as TurnSnapshot;

/** A voice message whose transcription is of the recording itself. */
export const voiceNote = (
  status: TranscriptionStatus,
  transcript = "",
  over: {
    mediaId?: string;
    durationMs?: number;
    waveformSamples?: number[];
    engine?: "apple-speech-v1" | "legacy";
    attempts?: number;
  } = {},
): VoiceMessage => {
  const mediaId = over.mediaId ?? "att_v";
  return {
    mediaId,
    mimeType: "audio/mp4",
    durationMs: over.durationMs ?? 3000,
    waveformSamples: over.waveformSamples ?? [],
    transcript,
    transcription: {
      status,
      sourceVersion: mediaId,
      engine: over.engine ?? "apple-speech-v1",
      attempts: over.attempts ?? 0,
    },
  };
};

/** A lease clock that tells the time and never ticks. */
export const manualClock = { now: () => Date.now(), every: () => () => {} };
