import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { LmStudioSetupPanel } from "../../src/localServers/LmStudioSetupPanel";
import { OllamaSetupPanel } from "../../src/localServers/OllamaSetupPanel";
import { installFakeDesktop, type FakeDesktop } from "../support/fakeDesktop";

let fake: FakeDesktop;
const names = () => fake.calls.map((c) => c[0]);
const run = (stdout = "") => ({ command: "lms", stdout, stderr: "" });

beforeEach(() => {
  fake = installFakeDesktop();
  fake.answer.set("desktop_lm_studio_environment", () => ({
    appPath: "/opt/LM Studio",
    cliPath: "/home/u/.lmstudio/bin/lms",
    notes: [],
  }));
  fake.answer.set("desktop_lm_studio_catalog_models", () => []);
  fake.answer.set("desktop_lm_studio_installed_models", () => [{ id: "qwen3-4b", size: "2.5 GB" }]);
  fake.answer.set("desktop_lm_studio_loaded_model_ids", () => ["qwen3-4b"]);
  fake.answer.set("desktop_set_local_provider_port", () => ({ authPath: "", providers: [], hasAnyAuth: true }));
  fake.answer.set("desktop_ollama_environment", () => ({ appPath: null, cliPath: "/usr/local/bin/ollama", notes: [] }));
  fake.answer.set("desktop_ollama_server_status", () => ({
    running: true,
    version: "0.9.0",
    detail: "Ollama is running.",
  }));
  fake.answer.set("desktop_ollama_installed_models", () => []);
  fake.answer.set("desktop_ollama_running_model_ids", () => []);
});
afterEach(() => {
  fake.uninstall();
  vi.restoreAllMocks();
});

describe("LM Studio panel", () => {
  it("heads with what is missing while the server is stopped and nothing runs, and with its aim once ready", async () => {
    fake.answer.set("desktop_lm_studio_server_status", () => ({ running: false, detail: "stopped" }));
    fake.answer.set("desktop_lm_studio_loaded_model_ids", () => []);
    const stopped = render(
      <LmStudioSetupPanel endpoint="http://127.0.0.1:1234/v1" port="1234" onRefreshAuth={() => {}} />,
    );
    await screen.findByText("Start the OpenAI-compatible endpoint on port 1234.");
    expect(stopped.container.querySelector("h3")?.textContent).toBe(
      "Not ready for Tamsu chat yet. Next: Start local server.",
    );
    stopped.unmount();
    fake.answer.set("desktop_lm_studio_server_status", () => ({ running: true, detail: "running" }));
    fake.answer.set("desktop_lm_studio_loaded_model_ids", () => ["qwen3-4b"]);
    const ready = render(
      <LmStudioSetupPanel endpoint="http://127.0.0.1:1234/v1" port="1234" onRefreshAuth={() => {}} />,
    );
    await screen.findByText("Ready to chat with qwen3-4b.");
    expect(ready.container.querySelector("h3")?.textContent).toBe(
      "One local model, loaded correctly, ready for Tamsu chat.",
    );
    // Without a chat to enter, the save card promises none.
    expect(ready.container.querySelector(".setup-save")?.textContent).toContain(
      "Save qwen3-4b as the LM Studio chat model.",
    );
  });

  it.each(["0", "65536", "12a4"])("refuses the port %s before any command", async (port) => {
    fake.answer.set("desktop_lm_studio_server_status", () => ({ running: false, detail: "stopped" }));
    fake.answer.set("desktop_lm_studio_loaded_model_ids", () => []);
    render(<LmStudioSetupPanel endpoint="http://127.0.0.1:1234/v1" port={port} onRefreshAuth={() => {}} />);
    const start = await screen.findAllByRole("button", { name: "Start local server" });
    fireEvent.click(start[start.length - 1]);
    await screen.findByText("LM Studio port must be between 1 and 65535.");
    expect(names()).not.toContain("desktop_lm_studio_start_server");
  });

  it("starts a stopped server once before saving, and stores nothing when it still does not run", async () => {
    fake.answer.set("desktop_lm_studio_server_status", () => ({ running: false, detail: "stopped" }));
    fake.answer.set("desktop_lm_studio_start_server", () => run("started"));
    const enter = vi.fn();
    render(
      <LmStudioSetupPanel
        endpoint="http://127.0.0.1:1234/v1"
        port="1234"
        onRefreshAuth={() => {}}
        onEnterChat={enter}
      />,
    );
    fireEvent.click(await screen.findByRole("button", { name: "Save & enter chat" }));
    await screen.findByText(
      "LM Studio has a loaded model, but its local server is not running. Start the local server, then save again.",
    );
    expect(names().filter((n) => n === "desktop_lm_studio_start_server")).toHaveLength(1);
    expect(names()).not.toContain("desktop_set_local_provider_port");
    expect(enter).not.toHaveBeenCalled();
  });

  it("saves port and model and enters the chat with that model", async () => {
    let running = false;
    fake.answer.set("desktop_lm_studio_server_status", () => ({ running, detail: "" }));
    fake.answer.set("desktop_lm_studio_start_server", () => {
      running = true;
      return run();
    });
    const enter = vi.fn();
    render(
      <LmStudioSetupPanel
        endpoint="http://127.0.0.1:1234/v1"
        port="1234"
        onRefreshAuth={() => {}}
        onEnterChat={enter}
      />,
    );
    fireEvent.click(await screen.findByRole("button", { name: "Save & enter chat" }));
    await waitFor(() => expect(enter).toHaveBeenCalledWith("lm-studio/qwen3-4b"));
    expect(fake.calls.find((c) => c[0] === "desktop_set_local_provider_port")?.[1]).toEqual({
      provider: "lm-studio",
      port: 1234,
      model: "qwen3-4b",
    });
  });

  it("maps a passkey failure of a read to the repair advice and shows the repair buttons", async () => {
    fake.answer.set("desktop_lm_studio_server_status", () => ({ running: true }));
    fake.fail.set("desktop_lm_studio_installed_models", "Error: Invalid passkey for lms CLI client");
    render(<LmStudioSetupPanel endpoint="http://127.0.0.1:1234/v1" port="1234" onRefreshAuth={() => {}} />);
    await screen.findByText(/^LM Studio rejected the lms CLI passkey/);
    expect(screen.getAllByRole("button", { name: "Repair lms install" }).length).toBeGreaterThan(0);
  });
});

describe("Ollama panel", () => {
  it("takes a server that answers for Ollama when its program is not found, and says beside the save button that it saved", async () => {
    // The server runs a model, but neither the program nor its service is found: it runs elsewhere.
    fake.answer.set("desktop_ollama_environment", () => ({ appPath: null, cliPath: null, notes: [] }));
    fake.answer.set("desktop_ollama_installed_models", () => [{ id: "llama3.2" }]);
    fake.answer.set("desktop_ollama_running_model_ids", () => ["llama3.2:latest"]);
    const { container } = render(
      <OllamaSetupPanel endpoint="http://127.0.0.1:11434/v1" port="11434" onRefreshAuth={() => {}} />,
    );
    await screen.findByText(/^Ready to chat with llama3\.2/);
    expect(container.querySelector("h3")?.textContent).toBe("One Ollama model, pulled locally, ready for Tamsu chat.");
    expect(screen.getByText("Not installed")).toBeTruthy();
    // In the settings the panel enters no chat, and says nothing of one.
    const card = container.querySelector(".setup-save") as HTMLElement;
    expect(card.textContent).toContain("Save llama3.2:latest as the Ollama chat model.");
    expect(card.textContent).not.toContain("enter your local agent chat");
    fireEvent.click(screen.getByRole("button", { name: "Save Ollama" }));
    await waitFor(() =>
      expect(card.querySelector("[role=status]")?.textContent).toBe("Saved Ollama with llama3.2:latest."),
    );
  });

  it("is ready once the program, the server and a running model are there", async () => {
    fake.answer.set("desktop_ollama_installed_models", () => [{ id: "llama3.2" }]);
    fake.answer.set("desktop_ollama_running_model_ids", () => ["llama3.2:latest"]);
    const { container } = render(
      <OllamaSetupPanel
        endpoint="http://127.0.0.1:11434/v1"
        port="11434"
        onRefreshAuth={() => {}}
        onEnterChat={() => {}}
      />,
    );
    await screen.findByText(/^Ready to chat with llama3\.2/);
    expect(container.querySelector("h3")?.textContent).toBe("One Ollama model, pulled locally, ready for Tamsu chat.");
    expect(screen.getByText("Ready")).toBeTruthy();
    expect(container.querySelector(".setup-save")?.textContent).toContain("then enter your local agent chat.");
  });

  it("pulls a typed model without a tag as :latest", async () => {
    fake.answer.set("desktop_ollama_pull_model", () => run("success"));
    render(<OllamaSetupPanel endpoint="http://127.0.0.1:11434/v1" port="11434" onRefreshAuth={() => {}} />);
    fireEvent.click(await screen.findByRole("button", { name: "Pull model" }));
    await screen.findByText("Pulled llama3.2:latest. Run it to make it available in chat.");
    expect(fake.calls.find((c) => c[0] === "desktop_ollama_pull_model")?.[1]).toEqual({
      baseUrl: "http://127.0.0.1:11434/v1",
      model: "llama3.2:latest",
    });
  });

  it.each(["nomic-embed-text", "library/bge-m3"])("refuses %s before any command", async (model) => {
    render(<OllamaSetupPanel endpoint="http://127.0.0.1:11434/v1" port="11434" onRefreshAuth={() => {}} />);
    const field = await screen.findByLabelText("Exact Ollama model");
    fireEvent.change(field, { target: { value: model } });
    fireEvent.click(screen.getByRole("button", { name: "Pull model" }));
    await screen.findByText("Embedding models cannot be used for chat. Choose a chat model instead.");
    fireEvent.click(screen.getByRole("button", { name: "Save Ollama" }));
    expect(names().filter((n) => n === "desktop_ollama_pull_model" || n === "desktop_set_local_provider_port")).toEqual(
      [],
    );
  });

  it("deletes only on a second Remove of the same model", async () => {
    fake.answer.set("desktop_ollama_installed_models", () => [{ id: "qwen3:8b" }, { id: "llama3.2" }]);
    fake.answer.set("desktop_ollama_delete_model", () => run("deleted"));
    // presses of one button further apart than its 250 ms activation window
    let clock = 0;
    vi.spyOn(performance, "now").mockImplementation(() => (clock += 300));
    render(<OllamaSetupPanel endpoint="http://127.0.0.1:11434/v1" port="11434" onRefreshAuth={() => {}} />);
    await screen.findByText("qwen3:8b");
    const removes = () => screen.getAllByRole("button", { name: /^(Remove|Confirm remove)$/ });
    fireEvent.click(removes()[0]);
    await screen.findByText("Click Remove again to stop qwen3:8b if running, then delete it from Ollama.");
    fireEvent.click(removes()[1]);
    await screen.findByText("Click Remove again to stop llama3.2:latest if running, then delete it from Ollama.");
    expect(names()).not.toContain("desktop_ollama_delete_model");
    fireEvent.click(removes()[1]);
    await waitFor(() =>
      expect(fake.calls.find((c) => c[0] === "desktop_ollama_delete_model")?.[1]).toEqual({
        baseUrl: "http://127.0.0.1:11434/v1",
        model: "llama3.2:latest",
      }),
    );
  });

  it("runs an installed model and saves it with its tag", async () => {
    fake.answer.set("desktop_ollama_installed_models", () => [{ id: "llama3.2" }]);
    fake.answer.set("desktop_ollama_load_model", () => run("loaded"));
    const refresh = vi.fn();
    render(<OllamaSetupPanel endpoint="http://127.0.0.1:11434/v1" port="11434" onRefreshAuth={refresh} />);
    await act(async () => {});
    fireEvent.click(await screen.findByRole("button", { name: "Run installed model" }));
    await screen.findByText("Running and saved Ollama with llama3.2:latest.");
    expect(fake.calls.find((c) => c[0] === "desktop_set_local_provider_port")?.[1]).toEqual({
      provider: "ollama",
      port: 11434,
      model: "llama3.2:latest",
    });
    expect(refresh).toHaveBeenCalled();
  });
});
