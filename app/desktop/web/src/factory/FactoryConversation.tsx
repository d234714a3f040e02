// The Factory's builder conversation: the builder session's messages, the suggested first requests and its composer.
import { ContextMeter } from "../conversation/ContextMeter";
import { TranscriptRowView } from "../conversation/TranscriptRowView";
import type { ChatModelOption } from "../models/modelChoice";
import type { BuildSessionState, FactoryBuildSession } from "./buildSession";
import { SUGGESTIONS, useBuilderComposer } from "./builderComposer";
import type { ArtifactKind } from "./targets";

export function FactoryConversation({
  session,
  state,
  kind,
  creating,
  name,
  modelOptions,
}: {
  session: FactoryBuildSession;
  state: BuildSessionState;
  kind: ArtifactKind;
  creating: boolean;
  name: string;
  modelOptions: readonly ChatModelOption[];
}) {
  const {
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
  } = useBuilderComposer(session, state, modelOptions);
  return (
    <section className="tamsu-factory-conversation" aria-label="Builder conversation">
      {state.opening && <p>Opening the private Factory workspace…</p>}
      <div className="tamsu-factory-transcript" role="log" aria-label="Builder messages">
        {rows.map((row) => (
          <TranscriptRowView key={row.id} row={row} grouped={false} separator={null} viewerId="" />
        ))}
        {state.optimisticPrompt && (
          <p className="tamsu-own" data-row-id={`agent-builder-optimistic:${state.optimisticPrompt}`}>
            {state.optimisticPrompt}
          </p>
        )}
        {running && <p role="status">Tamsu Factory is working…</p>}
        {state.error && !state.sessionUnavailable && (
          <div role="alert" className="tamsu-error">
            <strong>Request failed</strong> {state.error}
          </div>
        )}
      </div>
      {!hasUserMessage && !state.optimisticPrompt && !running && (
        <ul className="tamsu-factory-suggestions" aria-label="Suggested requests">
          {SUGGESTIONS(kind, creating).map((text) => (
            <li key={text}>
              <button type="button" onClick={() => setPrompt(text)}>
                {text}
              </button>
            </li>
          ))}
        </ul>
      )}
      <form
        onSubmit={(event) => {
          event.preventDefault();
          send();
        }}
      >
        <textarea
          aria-label="Message Tamsu Factory"
          placeholder={
            creating
              ? "Describe what you want Tamsu Factory to build or change…"
              : `Ask Tamsu Factory to build or refine ${name}…`
          }
          value={prompt}
          rows={3}
          onChange={(e) => setPrompt(e.target.value)}
          onPaste={onPaste}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey) {
              e.preventDefault();
              send();
            }
          }}
        />
        {attachments.length > 0 && (
          <ul className="tamsu-factory-attachments" aria-label="Attachments">
            {attachments.map((a) => (
              <li key={a.path}>
                {a.name}
                <button type="button" aria-label={`Remove ${a.name}`} onClick={() => removeAttachment(a.path)}>
                  ×
                </button>
              </li>
            ))}
          </ul>
        )}
        {attachError && <p role="alert">{attachError}</p>}
        {shell && (
          <button type="button" aria-label="Attach files" disabled={state.opening || running} onClick={choose}>
            +
          </button>
        )}
        <ContextMeter status={contextStatus} />
        {modelOptions.length > 0 && (
          <>
            <select aria-label="Tamsu Factory model" value={chosenModel} onChange={(e) => setModel(e.target.value)}>
              {!modelOptions.some((o) => o.value === chosenModel) && <option value={chosenModel}>{chosenModel}</option>}
              {modelOptions.map((o) => (
                <option key={o.value} value={o.value}>
                  {o.label} · {o.providerLabel}
                </option>
              ))}
            </select>
            <select aria-label="Tamsu Factory thinking" value={thinking} onChange={(e) => setThinking(e.target.value)}>
              {thinkingLevels.map((level) => (
                <option key={level} value={level}>
                  {level}
                </option>
              ))}
            </select>
          </>
        )}
        {running ? (
          <button type="button" onClick={() => void session.stop()}>
            Stop Tamsu Factory
          </button>
        ) : (
          <button type="submit" disabled={state.opening || !state.status || !sendable}>
            Send to Tamsu Factory
          </button>
        )}
      </form>
    </section>
  );
}
