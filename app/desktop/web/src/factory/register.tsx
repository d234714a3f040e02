// Hands the Factory destination to the workspace; the page loads the first
// time it is opened.
import { pageOnDemand, registerWorkspacePage } from "../window/workspacePages";
import "./factory.css";

registerWorkspacePage(
  "agents",
  pageOnDemand(async () => (await import("./FactoryPage")).FactoryPage),
);
