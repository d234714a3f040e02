// Hands the Digest destination and its background work to the workspace; the
// page itself loads the first time it is opened.
import { pageOnDemand, registerWorkspacePage, registerWorkspacePiece } from "../window/workspacePages";
import { DigestBackground } from "./background";

export const DigestDestination = pageOnDemand(
  async () => (await import("./DigestPage")).DigestPage,
  <div className="tamsu-empty">Loading digest…</div>,
);

registerWorkspacePage("digest", DigestDestination);
registerWorkspacePiece("background", "digest", DigestBackground);
