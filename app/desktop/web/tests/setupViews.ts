import { afterEach } from "vitest";
import { cleanup, configure } from "@testing-library/react";
import { createWindowState } from "../src/app/windowComposition";
import { composeWindowsWith } from "../src/window/windowContext";

// The files that render views. The suite runs beside the whole build's tests
// on every core, where a page's first render can outlast Testing Library's
// 1 s default wait.
configure({ asyncUtilTimeout: 5000 });

// A view drawn alone finds the window's state made as the root view has it made.
composeWindowsWith(createWindowState);

// Registered after the common setup's, so it runs first: the views are
// unmounted before the storage they read is cleared.
afterEach(() => cleanup());
