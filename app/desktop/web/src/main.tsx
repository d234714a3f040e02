import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { RootView } from "./app/RootView";
import "./styles.css";

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <RootView />
    </StrictMode>,
  );
}
