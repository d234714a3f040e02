// The workspace window's composer: its drafts per conversation, attachments (chosen, pasted, dropped, edited, a
// video reviewed first), quotes, and what sending, stopping and the local commands do.
import type { TranscriptRow } from "../transcript/types";
import { byteList } from "../bridge/commands";
import { useWindowState } from "../window/windowState";
import { useMemo, useState } from "react";
import { invokeDesktopCommand, isDesktopShell } from "../bridge/desktop";
import {
  COPIED_TEXT,
  NOTHING_TO_COPY_TEXT,
  RELOADED_TEXT,
  copyText,
  type LocalCommand,
} from "../composer/slashCommands";
import { agentLabelOf } from "../chats/chatState";
import type { WorkspaceStore } from "./workspaceStore";
import {
  DraftWriter,
  browserStore,
  readComposerAttachments,
  readDrafts,
  writeComposerAttachments,
  type ComposerAttachments,
  type StoredAttachment,
} from "../composer/preferences";
import { ComposerDrafts } from "../composer/drafts";
import { attachPaths, pickAndAttach } from "../composer/attachments";
import { decodedImageSize, rowAttachmentOf, storeIncomingFiles } from "../composer/droppedFiles";
import { makePreviewDataUrl } from "../media/previewImage";
import type { EditedImage, ImageEditorDeps } from "../media/ImageEditorDialog";
import { formatLabel } from "../media/attachmentRules";
import { startComposerUpload } from "../attachments/composerCloud";
import { messageActionOf } from "../messageActions/actionsStore";
import type { MessageAction } from "../envelopes/records";
import type { Mention } from "../envelopes/mentions";
import type { createSideChat } from "../messageActions/sideChatStore";
import { askAgentPrompt } from "../messageActions/menu";
import { isMp4, useVideoMessages } from "../composer/videoFlow";
import { browserCamera } from "../composer/videoMessage";
import type { WorkspaceSnapshot } from "./workspacePorts";

export const editorDeps: ImageEditorDeps = {
  read: async (path) => new Uint8Array(await invokeDesktopCommand<number[]>("desktop_chat_read_attachment", { path })),
  store: (name, bytes) =>
    invokeDesktopCommand<{ path: string; name?: string }>("desktop_chat_store_attachment", {
      name,
      data: byteList(bytes),
    }),
};

// One empty list for every conversation without attachments, so that the composer's props stay the same.
const NO_ATTACHMENTS: StoredAttachment[] = [];

export interface WorkspaceComposerInput {
  store: WorkspaceStore;
  snapshot: WorkspaceSnapshot;
  sideChat: ReturnType<typeof createSideChat>;
  stopWaiting: (conversationId: string, requestId: string) => Promise<unknown>;
  focusComposer: () => void;
  onOpenSettings?: (section?: string) => void;
}

export function useWorkspaceComposer({
  store,
  snapshot,
  sideChat,
  stopWaiting,
  focusComposer,
  onOpenSettings,
}: WorkspaceComposerInput) {
  const { sources, auth, media } = useWindowState();
  const { tables } = media;
  const shown = snapshot.shown;
  // The drafts live outside the workspace's state: typing draws the composer alone.
  const [{ writer, drafts }] = useState(() => {
    const made = new DraftWriter(browserStore());
    return { writer: made, drafts: new ComposerDrafts(made, readDrafts(browserStore(), Date.now())) };
  });
  // Each conversation keeps its own attachments, restored there alone after a restart.
  const sessionKey = shown?.id ?? "draft:local-chat";
  const [byConversation, setByConversation] = useState<ComposerAttachments>(() =>
    readComposerAttachments(browserStore()),
  );
  const attachments = byConversation[sessionKey] ?? NO_ATTACHMENTS;
  const changeAttachments = (key: string, change: (current: StoredAttachment[]) => StoredAttachment[]) =>
    setByConversation((all) => {
      const next = { ...all, [key]: change(all[key] ?? []) };
      if (!next[key].length) delete next[key];
      writeComposerAttachments(browserStore(), next);
      return next;
    });
  const setAttachments = (next: StoredAttachment[], key = sessionKey) => changeAttachments(key, () => next);
  const [editing, setEditing] = useState<StoredAttachment | null>(null);
  const [reviewing, setReviewing] = useState<StoredAttachment | null>(null);
  const replaceAttachment = (next: StoredAttachment) =>
    changeAttachments(sessionKey, (current) => current.map((item) => (item.id === next.id ? next : item)));
  const video = useVideoMessages(
    {
      camera: () => browserCamera(invokeDesktopCommand),
      read: editorDeps.read,
      discard: (path) => invokeDesktopCommand("desktop_chat_discard_attachment", { path }),
      send: (path, row) => void store.send("", [path], [row]),
      // In a cloud chat the video goes up while it is reviewed.
      reviewOpened: (path) => {
        if (sources.owning(store.getSnapshot().shown?.id ?? "")) void startComposerUpload(path, "video/mp4", tables);
      },
      reviewAbandoned: (path) => void tables.uploads.cancel(path).catch(() => undefined),
      onError: (text) => store.showError(text),
    },
    isDesktopShell(),
  );
  // Files join the conversation they were added in, also when they are stored after the user moved on.
  const addAttachments = (incoming: StoredAttachment[], key = sessionKey) => {
    // MP4 files are reviewed one at a time instead of joining the list.
    video.review(incoming.filter(isMp4));
    const added = incoming.filter((item) => !isMp4(item));
    if (!added.length) return;
    changeAttachments(key, (current) => [
      ...current,
      ...added.filter((item) => !current.some((known) => known.id === item.id)),
    ]);
  };

  const draft = useMemo(() => drafts.of(sessionKey), [drafts, sessionKey]);
  // Quotes are per window and per conversation: the next message there answers the quoted one.
  const [quotes, setQuotes] = useState<Record<string, MessageAction>>({});
  const setQuote = (key: string, action: MessageAction | null) =>
    setQuotes((current) => {
      const { [key]: _dropped, ...rest } = current;
      return action ? { ...rest, [key]: action } : rest;
    });
  const changeDraft = (text: string, key = sessionKey) => drafts.change(key, text);
  const agentName = agentLabelOf(snapshot.chatState);

  // A command's reply, a system row from the agent in the chat it was typed in.
  const note = (text: string) => store.addNote(store.getSnapshot().shown?.id ?? sessionKey, text, agentName);
  const runLocal = async (command: LocalCommand) => {
    switch (command.kind) {
      case "new-session":
        await store.createChat();
        return;
      case "open-settings":
        onOpenSettings?.(command.section);
        return;
      case "rename":
        if (command.title && shown) await store.renameSession(shown.id, command.title);
        return;
      case "model":
        if (!(await store.chooseModel(command.query))) onOpenSettings?.("model");
        return;
      case "skill":
        await store.runSkill(command.text);
        return;
      case "copy-latest": {
        const latest = [...(shown?.messages ?? [])]
          .reverse()
          .find((row) => row.role === "owned-agent" && row.turn?.assistantText);
        if (!latest?.turn) note(NOTHING_TO_COPY_TEXT);
        else if (await copyText(latest.turn.assistantText)) note(COPIED_TEXT);
        else store.showError("Unable to copy details");
        return;
      }
      case "reload":
        await Promise.all([store.load(), auth.refreshDesktopAuth()]);
        note(RELOADED_TEXT);
        return;
      default:
        return;
    }
  };

  const attachError = () => store.showError("Unable to attach file");
  const attach = () => {
    const key = sessionKey;
    void pickAndAttach(invokeDesktopCommand)
      .then((added) => addAttachments(added, key))
      .catch(attachError);
  };
  const attachFromPaths = (paths: string[]) => {
    const key = sessionKey;
    void attachPaths(invokeDesktopCommand, paths)
      .then((added) => addAttachments(added, key))
      .catch(attachError);
  };
  const attachFiles = (files: File[], pasted: boolean) => {
    const key = sessionKey;
    void storeIncomingFiles(files, {
      invoke: invokeDesktopCommand,
      now: () => new Date(),
      makePreview: makePreviewDataUrl,
      imageSize: decodedImageSize,
    }).then(
      (added) => {
        addAttachments(added, key);
        // A pasted image opens for editing at once.
        const image = pasted ? added.find((item) => item.kind === "image") : undefined;
        if (image) setEditing(image);
      },
      (error) => {
        addAttachments((error as { stored?: StoredAttachment[] }).stored ?? [], key);
        store.showError(error instanceof Error && error.message ? error.message : "Unable to attach file");
      },
    );
  };
  const editAttachment = (id: string) => setEditing(attachments.find((item) => item.id === id) ?? null);
  const reviewLivePhoto = (id: string) => setReviewing(attachments.find((item) => item.id === id) ?? null);
  const removeAttachment = (id: string) => setAttachments(attachments.filter((item) => item.id !== id));
  // The edited image replaces the one it was made from, with a preview of its own when one can be made.
  const saveEdited = (edited: EditedImage) => {
    const base = editing;
    if (!base) return;
    void makePreviewDataUrl(edited.bytes, edited.mimeType)
      .catch(() => null)
      .then((preview) =>
        replaceAttachment({
          ...base,
          path: edited.path,
          name: edited.name,
          mimeType: edited.mimeType,
          sizeBytes: edited.sizeBytes,
          widthPixels: edited.widthPixels,
          heightPixels: edited.heightPixels,
          formatLabel: formatLabel(edited.name, edited.mimeType),
          ...(preview ? { previewUrl: preview } : { previewUrl: undefined }),
        }),
      );
  };

  const send = (text: string, mentions: Mention[] = []) => {
    if (!shown) return;
    const key = sessionKey;
    const ask = askAgentPrompt(text);
    if (ask !== null && isDesktopShell()) {
      changeDraft("", key);
      void sideChat.open(shown, ask);
      return;
    }
    const files = attachments;
    const paths = files.map((item) => item.path);
    const quote = quotes[key] ?? null;
    let taken = false;
    void store
      .send(text, paths, files.map(rowAttachmentOf), null, {
        messageAction: quote,
        ...(mentions.length ? { mentions } : {}),
        // The conversation shows the message as its own from here on: the composer lets it go at once (also on
        // disk), so that nothing typed meanwhile joins it and no restart brings it back to be sent twice.
        onTaken: () => {
          taken = true;
          changeDraft("", key);
          writer.flush();
          if (paths.length) setAttachments([], key);
          if (quote) setQuote(key, null);
        },
        // Nothing holds the message: it comes back, unless something new was put in the composer meanwhile.
        onLost: () => {
          if (!drafts.text(key)) changeDraft(text, key);
          if (paths.length) changeAttachments(key, (current) => (current.length ? current : files));
          if (quote) setQuotes((current) => (current[key] ? current : { ...current, [key]: quote }));
        },
      })
      .then((command) => {
        // A failed send whose message the conversation kept (failed, with Retry) leaves nothing to send again here.
        if (!taken && (!store.getSnapshot().error || store.takeKeptFailure())) {
          changeDraft("", key);
          if (paths.length) setAttachments([], key);
          if (quote && !command && (text.trim() || paths.length)) setQuote(key, null);
        }
        if (command) {
          changeDraft("", key);
          if (command.kind === "reply") note(command.text);
          void runLocal(command);
        }
      });
  };
  const stop = () => {
    if (!shown) return;
    // A request that waits for another party's agent is stopped before the own turn.
    const waiting = [...shown.messages]
      .reverse()
      .find((row) => row.turn && !row.turn.completed && row.turn.pendingCollaborationAgentRequest?.requestId)
      ?.turn?.pendingCollaborationAgentRequest;
    if (waiting) void stopWaiting(waiting.conversationId, waiting.requestId);
    void store.stop(shown.id);
  };
  const editQueued = (id: string) => {
    if (!shown) return;
    const key = sessionKey;
    void store.editQueued(shown.id, id).then((text) => text !== null && changeDraft(text, key));
  };
  const quoteRow = (row: TranscriptRow) => {
    if (!shown) return;
    setQuote(sessionKey, messageActionOf("quote", row, shown.canonicalSessionId ?? shown.id));
    focusComposer();
  };
  // A new chat starts from an empty draft.
  const createChat = () => {
    changeDraft("", "draft:local-chat");
    void store.createChat();
  };
  const deleteSession = (id: string) => {
    changeDraft("", id);
    return store.deleteSession(id);
  };

  return {
    agentName,
    draft,
    attachments,
    attach,
    attachFromPaths,
    attachFiles,
    editAttachment,
    reviewLivePhoto,
    removeAttachment,
    editing,
    setEditing,
    saveEdited,
    reviewing,
    setReviewing,
    video,
    quote: quotes[sessionKey] ?? null,
    quoteRow,
    removeQuote: () => setQuote(sessionKey, null),
    send,
    stop,
    editQueued,
    createChat,
    deleteSession,
    writer,
  };
}
