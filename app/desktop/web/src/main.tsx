import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { RootView } from "./app/RootView";
import { storedChatTheme } from "./app/theme";
import "./workspace/register";
import "./digest/register";
import "./providers/register";
import "./projects/ProjectsPage";
import "./people/register";
import "./support/NextUnreadDiscussion";
import "./attachments/register";
import "./directChats/register";
import "./groups/register";
import "./groups/GroupPanels";
import "./calls/register";
import "./sessionActivity/register";
import "./updates/register";
import "./factory/register";
import "./account/register";
import "./notifications/register";
import "./turns/register";
import "./styles.css";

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
