import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { RootView } from "./app/RootView";
import { storedChatTheme } from "./window/theme";
import { loadWorkspaceWith } from "./window/workspaceHost";
import { cloudSessionStore } from "./cloud/sessionStore";
import "./styles.css";

// The workspace and its pages are read once an account is signed in.
loadWorkspaceWith(() => import("./app/workspaceModules"));

const chatTheme = storedChatTheme();
if (chatTheme) document.body.setAttribute("data-tamsu-chat-theme", chatTheme);

// The sign-in gate waits on the stored session: the back end reads it while
// the views are made (the account's start takes this load; a failed one is
// asked again there).
void cloudSessionStore.load().catch(() => undefined);

// Drawn at once, with the effects that start the account, rather than on a
// later task of the page.
const root = document.getElementById("root");
if (root) {
  const reactRoot = createRoot(root);
  flushSync(() =>
    reactRoot.render(
      <StrictMode>
        <RootView />
      </StrictMode>,
    ),
  );
}
