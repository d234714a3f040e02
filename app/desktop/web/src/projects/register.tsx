// The Projects destination: its page is read the first time it is opened (a hover or focus of its rail
// button reads it ahead), the button always.
import {
  pageOnDemand,
  registerWorkspacePage,
  registerWorkspacePiece,
  type WorkspacePageProps,
} from "../window/workspacePages";
import { isDesktopShell } from "../bridge/desktop";
import { useStore } from "../shared/store";
// The page's rules come with the workspace's, in their place among them; the page's script alone waits.
import "./projects.css";

const ProjectsPage = pageOnDemand(async () => (await import("./ProjectsPage")).ProjectsPage);

registerWorkspacePage("projects", ProjectsPage);

// The way into Projects from the navigation rail (the destination is not one of the rail's four).
function ProjectsEntry({ store }: WorkspacePageProps) {
  const nav = useStore(store, (s) => s.nav);
  if (!store || !isDesktopShell()) return null;
  return (
    <button
      type="button"
      aria-current={nav === "projects" ? "page" : undefined}
      onClick={() => store.openDestination("projects")}
      onPointerEnter={ProjectsPage.preload}
      onFocus={ProjectsPage.preload}
    >
      Projects
    </button>
  );
}

registerWorkspacePiece("rail-bottom", "projects", ProjectsEntry);
