// Hands the Digest destination and its background work to the workspace.
import { registerWorkspacePage, registerWorkspacePiece } from "../app/workspacePages";
import { DigestBackground } from "./background";
import { DigestPage } from "./DigestPage";

registerWorkspacePage("digest", DigestPage);
registerWorkspacePiece("background", "digest", DigestBackground);
