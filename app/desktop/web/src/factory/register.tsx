// Hands the Factory destination to the workspace.
import { registerWorkspacePage } from "../app/workspacePages";
import { FactoryPage } from "./FactoryPage";
import "./factory.css";

registerWorkspacePage("agents", FactoryPage);
