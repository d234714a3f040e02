import { describe, expect, it } from "vitest";
import { render, screen } from "@testing-library/react";
import { DigestDestination } from "../../src/digest/register";

describe("the Digest destination", () => {
  it("says the digest is loading until its page has loaded", async () => {
    render(<DigestDestination accountId={null} />);
    expect(screen.getByText("Loading digest…")).toBeTruthy();
    expect(await screen.findByText("Sign in to open your digest.")).toBeTruthy();
    expect(screen.queryByText("Loading digest…")).toBeNull();
  });
});
