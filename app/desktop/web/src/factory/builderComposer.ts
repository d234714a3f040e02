// The builder conversation's composer: its prompt, model and thinking level, attachments (chosen, pasted or pasted
// as paths) and sending; the rows of the builder session; the suggested first requests.
import { useEffect, useMemo, useState, type ClipboardEvent } from "react";
import { attachPaths, pickAndAttach } from "../composer/attachments";
import { localPathsOf, storeIncomingFiles } from "../composer/droppedFiles";
import { invokeDesktopCommand, isDesktopShell } from "../bridge/desktop";
import type { ContextWindowStatus } from "../chats/chatState";
import type { ChatModelOption } from "../models/modelChoice";
import { runtimeRows, type RuntimeEntry } from "../transcript/runtimeRows";
import type { StoredAttachment } from "../composer/preferences";
import type { BuildSessionState, FactoryBuildSession } from "./buildSession";
import { routeProviderOf, thinkingChoices } from "./ModelRoutingPopover";
import type { ArtifactKind } from "./targets";

export const SUGGESTIONS = (kind: ArtifactKind, creating: boolean): string[] =>
  kind === "agent"
    ? creating
      ? [
          "I want to create an agent that helps me with…",
          "Give this agent clear boundaries for…",
          "Suggest only the capabilities this agent needs",
        ]
      : [
          "I want this agent to help me with…",
          "Review this agent for skills it does not need",
          "Suggest useful skills for this agent",
        ]
    : [
        `I want to create a ${kind} for…`,
        `Define the inputs and outputs for this ${kind}`,
        `Review this ${kind} for unnecessary access`,
      ];

// The builder's model at start: the session's own, matched among the options, else written as provider/model, else the first option.
export function builderModelDefault(
  detail: { provider?: unknown; model?: unknown } | null,
  options: readonly ChatModelOption[],
): string {
  const provider = typeof detail?.provider === "string" ? detail.provider : "";
  const model = typeof detail?.model === "string" ? detail.model : "";
  if (model) {
    const found = options.find(
      (o) =>
        o.value === model ||
        o.value === `${provider}/${model}` ||
        (o.provider === provider && o.value.endsWith(`/${model}`)),
    );
    if (found) return found.value;
    if (provider) return `${provider}/${model}`;
  }
  return options[0]?.value ?? "";
}

export function useBuilderComposer(
  session: FactoryBuildSession,
  state: BuildSessionState,
  modelOptions: readonly ChatModelOption[],
) {
  const [prompt, setPrompt] = useState("");
  const [model, setModel] = useState<string | null>(null);
  const [thinking, setThinking] = useState("medium");
  const [attachments, setAttachments] = useState<StoredAttachment[]>([]);
  const [attachError, setAttachError] = useState<string | null>(null);
  const shell = isDesktopShell();
  // New files join the list; one already listed by its path is left out.
  const add = (added: StoredAttachment[]) =>
    setAttachments((list) => {
      const out = [...list];
      for (const item of added) if (!out.some((a) => a.path === item.path)) out.push(item);
      return out;
    });
  const intake = { invoke: invokeDesktopCommand, now: () => new Date(), makePreview: async () => null };
  const detail = state.detail as { id?: string; messages?: RuntimeEntry[] } | null;
  const rows = useMemo(() => runtimeRows(detail?.id ?? "factory", detail?.messages ?? [], "Tamsu Factory"), [detail]);
  const sessionId = state.status?.sessionId ?? detail?.id ?? null;
  useEffect(() => {
    setPrompt("");
    setAttachments([]);
    setAttachError(null);
    setModel(null);
    setThinking("medium");
  }, [sessionId]);
  const chosenModel =
    model ?? builderModelDefault(detail as { provider?: unknown; model?: unknown } | null, modelOptions);
  const hasUserMessage = rows.some((r) => r.role === "user");
  const running = Boolean(state.activeTurn && !state.activeTurn.completed);
  const sendable = Boolean(prompt.trim() || attachments.length);
  const send = () => {
    const text = prompt;
    if (!sendable || running || state.opening || !state.status) return;
    const paths = attachments.map((a) => a.path);
    setPrompt("");
    setAttachments([]);
    const route = chosenModel
      ? {
          model: chosenModel,
          authProvider: routeProviderOf(chosenModel, modelOptions) || null,
          authChoice: null,
          thinking,
        }
      : null;
    void session.send(text, paths, route);
  };
  const onPaste = (event: ClipboardEvent<HTMLTextAreaElement>) => {
    const files = Array.from(event.clipboardData.files);
    if (files.length) {
      event.preventDefault();
      setAttachError(null);
      void storeIncomingFiles(files, intake).then(add, (error) => {
        add((error as { stored?: StoredAttachment[] }).stored ?? []);
        setAttachError("Unable to attach file.");
      });
      return;
    }
    const paths = shell ? localPathsOf(event.clipboardData.getData("text/plain")) : [];
    if (paths.length) {
      event.preventDefault();
      setAttachError(null);
      void attachPaths(invokeDesktopCommand, paths).then(add, () => setAttachError("Unable to attach file."));
    }
  };
  const choose = () => {
    setAttachError(null);
    void pickAndAttach(invokeDesktopCommand).then(add, () => setAttachError("Unable to choose files."));
  };
  const removeAttachment = (path: string) => setAttachments((list) => list.filter((x) => x.path !== path));
  const thinkingLevels = [
    ...new Set([...thinkingChoices(modelOptions.find((o) => o.value === chosenModel)), thinking]),
  ];
  const contextStatus = (detail as { contextWindowStatus?: ContextWindowStatus | null } | null)?.contextWindowStatus;
  return {
    prompt,
    setPrompt,
    chosenModel,
    setModel,
    thinking,
    setThinking,
    thinkingLevels,
    attachments,
    removeAttachment,
    attachError,
    shell,
    rows,
    contextStatus,
    hasUserMessage,
    running,
    sendable,
    send,
    onPaste,
    choose,
  };
}
