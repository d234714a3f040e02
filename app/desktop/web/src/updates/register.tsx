// The update indicator at the bottom of the rail and "What's New" once the workspace shows.
import { registerWorkspacePiece } from "../window/workspacePages";
import { UpdateIndicator } from "./UpdateIndicator";
import { WhatsNewHost } from "./WhatsNew";

registerWorkspacePiece("rail-bottom", "updates", () => <UpdateIndicator />);
registerWorkspacePiece("background", "whats-new", () => <WhatsNewHost />);
