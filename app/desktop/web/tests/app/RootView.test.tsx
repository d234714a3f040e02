import { describe, expect, it } from "vitest";
import { render, screen } from "@testing-library/react";
import { RootView } from "../../src/app/RootView";

describe("RootView", () => {
  it("renders the application", () => {
    render(<RootView />);
    expect(screen.getByText("Tamsu")).toBeTruthy();
  });
});
