// One projection of a session by a projector of its own, with no memory of earlier states.
import type { CanonicalState } from "../../src/transcript/canonical";
import { TranscriptProjector, type ProjectionOptions } from "../../src/transcript/projection";

export const projectSession = (state: CanonicalState, sessionId: string, options: ProjectionOptions = {}) =>
  new TranscriptProjector(options).project(state, sessionId);
