// The composer's drafts per conversation, held apart from the workspace's state: a key press tells the composer
// showing that draft alone, so the workspace, its session rail and the conversation page stay as they were drawn.
import { Store, type Readable } from "../shared/store";
import { setDraft, type DraftWriter, type Drafts } from "./preferences";

/** One conversation's draft: its text now, word of each change, and the typed text kept. */
export interface DraftSource extends Readable<string> {
  set(text: string): void;
}

export class ComposerDrafts {
  private readonly all: Store<Drafts>;

  constructor(
    private readonly writer: DraftWriter,
    stored: Drafts,
    private readonly now: () => number = Date.now,
  ) {
    this.all = new Store(stored);
  }

  text(key: string): string {
    return this.all.getSnapshot().chat[key]?.text ?? "";
  }

  /** Keeps `text` as the draft of `key` and writes the drafts on the writer's schedule. */
  change(key: string, text: string): void {
    const next = setDraft(this.all.getSnapshot(), "chat", key, text, this.now());
    this.all.set(next);
    this.writer.schedule(next);
  }

  /** The draft of `key`; its listeners are told of every draft's change, and a view redraws only when its own text is another. */
  of(key: string): DraftSource {
    return {
      getSnapshot: () => this.text(key),
      subscribe: (listener) => this.all.subscribe(listener),
      set: (text) => this.change(key, text),
    };
  }
}
