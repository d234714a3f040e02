import { afterEach } from "vitest";
import { cleanup, configure } from "@testing-library/react";
// A view drawn alone finds the window's state made as a window's views have it made.
import "../src/app/windowComposition";

// The files that render views. The suite runs beside the whole build's tests
// on every core, where a page's first render can outlast Testing Library's
// 1 s default wait.
configure({ asyncUtilTimeout: 5000 });

// Registered after the common setup's, so it runs first: the views are
// unmounted before the storage they read is cleared.
afterEach(() => cleanup());
