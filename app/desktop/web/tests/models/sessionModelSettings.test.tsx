import { act, fireEvent, render, renderHook, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import {
  SessionModelSettings,
  useSessionModelSettings,
  type SessionModelSettingsInput,
} from "../../src/models/SessionModelSettings";
import type { ChatModelOption } from "../../src/models/modelChoice";

const options: ChatModelOption[] = [
  {
    value: "openai/gpt-5.4",
    label: "GPT-5.4",
    detail: "",
    provider: "openai",
    providerLabel: "OpenAI",
    thinkingLevels: ["low", "high"],
  },
];

function setup(invoke: SessionModelSettingsInput["invoke"], sessionId = "s1") {
  return renderHook(
    (props: { sessionId: string }) =>
      useSessionModelSettings({
        enabled: true,
        isNativeShell: true,
        sessionId: props.sessionId,
        fallbackMode: "Send as Me",
        modelOptions: options,
        views: [],
        invoke,
      }),
    { initialProps: { sessionId } },
  );
}

describe("a session's own model settings", () => {
  it("reads the session, matches its model to an option, and a change through the target holds until the session changes", async () => {
    const invoke = vi.fn(async (_name: string, args?: Record<string, unknown>) => ({
      id: args?.sessionId,
      provider: "openai",
      model: "GPT-5.4",
      thinking: "high",
    })) as unknown as SessionModelSettingsInput["invoke"];
    const { result, rerender } = setup(invoke);
    expect([result.current.isLoading, result.current.authLabel]).toEqual([true, "Loading auth"]);
    await waitFor(() =>
      expect(result.current.selection).toEqual({ mode: "Send as Me", model: "openai/gpt-5.4", thinking: "high" }),
    );
    expect(result.current.authLabel).toBe("No auth");
    act(() =>
      result.current.configTarget!.onSelectionChange({ mode: "Send as Me", model: "openai/gpt-5.4", thinking: "low" }),
    );
    expect(result.current.selection?.thinking).toBe("low");
    rerender({ sessionId: "s2" });
    await waitFor(() => expect(result.current.configTarget?.sessionId).toBe("s2"));
    expect(result.current.selection?.thinking).toBe("high");
    expect((invoke as unknown as ReturnType<typeof vi.fn>).mock.calls.map((c) => c[1])).toEqual([
      { sessionId: "s1" },
      { sessionId: "s2" },
    ]);
  });

  it.each([
    ["an answer for another session", async () => ({ id: "other", model: "x" }), "Unable to load model settings"],
    ["no answer", async () => null, "Unable to load model settings"],
    ["a failure", async () => Promise.reject(new Error("Session is unavailable")), "Session is unavailable"],
  ])("%s reads as its error, and retry reads again", async (_name, answer, error) => {
    const invoke = vi.fn(answer) as unknown as SessionModelSettingsInput["invoke"];
    const { result } = setup(invoke);
    await waitFor(() => expect(result.current.loadError).toBe(error));
    expect(result.current.isLoading).toBe(false);
    act(() => result.current.retry());
    await waitFor(() => expect((invoke as unknown as ReturnType<typeof vi.fn>).mock.calls).toHaveLength(2));
  });

  it("shows Loading model… until the session is read, and the side chat's failure offers Retry model", async () => {
    let fail = true;
    const invoke = vi.fn(async () =>
      fail ? Promise.reject(new Error("Session is unavailable")) : new Promise(() => {}),
    ) as unknown as SessionModelSettingsInput["invoke"];
    render(
      <SessionModelSettings
        sessionId="side1"
        controller={{} as never}
        modelOptions={options}
        providerOptions={[]}
        views={[]}
        invoke={invoke}
        isNativeShell
        retryLabel="Retry model"
      />,
    );
    await screen.findByRole("button", { name: "Retry model" });
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Retry model" }));
    await screen.findByText("Loading model…");
  });
});
