import { describe, expect, it } from "vitest";
import {
  activeModel,
  commandSummary,
  displayPath,
  filterOllamaLibrary,
  isEmbeddingModel,
  lmNextStep,
  lmStudioErrorText,
  lmTiles,
  normalizeOllamaModel,
  ollamaNextStep,
  ollamaRunning,
  parsePort,
  portOf,
  searchLmCatalog,
  sizeBadge,
  LM_PASSKEY_TEXT,
} from "../../src/localServers/rules";

describe("ports and summaries", () => {
  it.each([
    ["1234", 1234],
    ["1", 1],
    ["65535", 65535],
    ["0", null],
    ["65536", null],
    ["12a4", null],
    ["", null],
    [" 80 ", 80],
    ["1e3", null],
  ])("port %s", (text, port) => {
    expect(parsePort(text)).toBe(port);
  });

  it("reads the port of an endpoint, else the default", () => {
    expect(portOf("http://127.0.0.1:4321/v1", 1234)).toBe("4321");
    expect(portOf("not a url", 11434)).toBe("11434");
  });

  it.each([
    [{ command: "lms get", stdout: "a\nb\n\nc\nd\n" }, "b c d"],
    [{ command: "lms get", stdout: "  ", stderr: "warn\nfail" }, "warn fail"],
    [{ command: "lms server start" }, "lms server start finished successfully."],
  ])("summarises %o", (run, text) => {
    expect(commandSummary(run)).toBe(text);
  });

  it.each([
    ["Error: invalid passkey for client", LM_PASSKEY_TEXT],
    ["Failed to authenticate the LMS CLI client", LM_PASSKEY_TEXT],
    ["failed to authenticate", "failed to authenticate"],
    ["", "Unable to run getting x."],
  ])("maps the LM Studio error %s", (message, text) => {
    expect(lmStudioErrorText(message, "Unable to run getting x.")).toBe(text);
  });
});

describe("Ollama names", () => {
  it.each([
    ["llama3.2", "llama3.2:latest"],
    [" qwen3:8b ", "qwen3:8b"],
    ["", ""],
    ["   ", ""],
  ])("normalises %s", (name, out) => {
    expect(normalizeOllamaModel(name)).toBe(out);
  });

  it.each([
    ["nomic-embed-text", true],
    ["library/bge-m3", true],
    ["hf.co/x/bge_small", true],
    ["mxbai-embed-large:latest", true],
    ["granite-embedding:30m", true],
    ["my-embed", true],
    ["snowflake-arctic-embed2", true],
    ["llama3.2", false],
    ["bge/llama3", false],
    ["paraphrase", false],
  ])("refuses embedding model %s: %s", (name, refused) => {
    expect(isEmbeddingModel(name)).toBe(refused);
  });

  it("counts a model as running by its id or its normalised id", () => {
    const running = new Set(["llama3.2:latest"]);
    expect(ollamaRunning("llama3.2", running)).toBe(true);
    expect(activeModel([{ id: "qwen3:8b" }, { id: "llama3.2" }], running, (id) => ollamaRunning(id, running))).toBe(
      "llama3.2",
    );
    expect(activeModel([], new Set(["x:1"]))).toBe("x:1");
    expect(activeModel([{ id: "a" }], new Set())).toBeNull();
  });
});

describe("catalogue search", () => {
  const families = [
    {
      id: "gemma-4",
      name: "Gemma 4",
      sizes: ["4B", "12B"],
      variants: [
        { id: "gemma-4-e4b", size: "4 GB" },
        { id: "gemma-4-12b", size: "8 GB" },
      ],
    },
    {
      id: "qwen3",
      name: "Qwen 3",
      sizes: [],
      variants: [
        { id: "qwen3-4b-gemma-distill", size: "3 GB" },
        { id: "qwen3-8b", size: "5 GB" },
      ],
    },
  ];

  it("lists all variants of a matching family and only the matching ones of another, even folded", () => {
    const { shown, header } = searchLmCatalog(families, " Gemma ", new Set());
    expect(shown.map((s) => [s.family.id, s.variants.map((v) => v.id)])).toEqual([
      ["gemma-4", ["gemma-4-e4b", "gemma-4-12b"]],
      ["qwen3", ["qwen3-4b-gemma-distill"]],
    ]);
    expect(header).toBe("2 of 2 families · 3 of 4 variants");
  });

  it("folds families without a query unless expanded", () => {
    const { shown } = searchLmCatalog(families, "", new Set(["qwen3"]));
    expect(shown.map((s) => s.variants.length)).toEqual([0, 2]);
  });

  it.each([
    [[], 3, "3 variants"],
    [["1B", "2B"], 0, "1B · 2B"],
    [["a", "b", "c", "d", "e", "f", "g"], 0, "a · b · c · d · e · +2"],
  ])("size badge %o", (sizes, count, badge) => {
    expect(sizeBadge(sizes, count)).toBe(badge);
  });

  it("filters the Ollama library and counts loaded tags", () => {
    const lib = [
      { id: "llama3.2", name: "llama3.2", description: "Meta", variants: [{ id: "llama3.2:1b", size: "1.3GB" }] },
      { id: "mistral", name: "mistral", description: "Mistral", variants: [] },
    ];
    expect(filterOllamaLibrary(lib, "meta").header).toBe("1 of 2 families · 1 tags loaded");
    expect(filterOllamaLibrary(lib, "").shown).toHaveLength(2);
  });
});

describe("next steps and tiles", () => {
  const env = { appPath: "/opt/lm-studio", cliPath: "/home/u/.lmstudio/bin/lms" };
  it.each([
    [{ environment: null }, "Check setup"],
    [{ environment: {} }, "Install LM Studio"],
    [{ environment: {}, installConfirm: true }, "Confirm install/update"],
    [{ environment: { appPath: "/a" } }, "Add lms to PATH"],
    [{ environment: env }, "Start local server"],
    [{ environment: env, serverRunning: true }, "Browse catalog"],
    [{ environment: env, serverRunning: true, installedCount: 1 }, "Run installed model"],
    [{ environment: env, serverRunning: true, installedCount: 1, activeModel: "qwen3" }, "Ready"],
  ])("LM Studio %o", (patch, label) => {
    const input = {
      serverRunning: false,
      installedCount: 0,
      activeModel: null,
      installConfirm: false,
      port: "1234",
      firstInstalled: null,
      ...patch,
    };
    expect(lmNextStep(input).label).toBe(label);
  });

  it("marks the tiles of a stopped server", () => {
    const tiles = lmTiles({
      environment: env,
      serverRunning: false,
      installedCount: 0,
      activeModel: null,
      installConfirm: false,
      port: "1234",
      firstInstalled: null,
    });
    expect(tiles.map((t) => [t.detail, t.complete, t.active])).toEqual([
      ["lms resolved", true, false],
      ["start server", false, true],
      ["get variant", false, false],
      ["load best context", false, false],
    ]);
  });

  it.each([
    [{ hasAppOrCli: false, installConfirm: true }, "Confirm install/update"],
    [{ hasAppOrCli: true }, "Start local server"],
    [{ hasAppOrCli: false, reachable: true, installed: "llama3.2:latest", active: "llama3.2:latest" }, "Ready"],
    [{ hasAppOrCli: false, reachable: true }, "Browse library"],
    [{ hasAppOrCli: true, reachable: true }, "Browse library"],
    [{ hasAppOrCli: true, reachable: true, installed: "llama3.2:latest" }, "Run installed model"],
  ])("Ollama %o", (patch, label) => {
    expect(
      ollamaNextStep({ reachable: false, installed: null, active: null, installConfirm: false, ...patch }).label,
    ).toBe(label);
  });

  it.each([
    ["/home/ann/.lmstudio", "/home/ann", "~/.lmstudio"],
    [null, null, "Not found"],
    ["/opt/x", "/home/ann", "/opt/x"],
  ])("shows %s", (path, home, shown) => {
    expect(displayPath(path, home)).toBe(shown);
  });
});
