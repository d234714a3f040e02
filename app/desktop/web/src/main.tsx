import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { RootView } from "./app/RootView";
import { storedChatTheme } from "./app/theme";
import { loadWorkspaceWith } from "./app/workspaceHost";
import "./styles.css";

// The workspace and its pages are read once an account is signed in.
loadWorkspaceWith(() => import("./app/workspaceModules"));

const chatTheme = storedChatTheme();
if (chatTheme) document.body.setAttribute("data-tamsu-chat-theme", chatTheme);

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <RootView />
    </StrictMode>,
  );
}
