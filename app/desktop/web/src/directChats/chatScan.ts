// What a runner reads of each contact's chat, from each message once (see `MessageScan`), under the chat's context.
import { MessageScan } from "../sync/messageScan";
import type { LocalMessage } from "../sync/wire";
import { contextKey, type DirectContext } from "./requests";

export class ChatScans<S> {
  private readonly byPeer = new Map<string, MessageScan<S, DirectContext>>();

  constructor(
    private readonly fresh: () => S,
    private readonly read: (state: S, m: LocalMessage, ctx: DirectContext) => void,
  ) {}

  update(messages: readonly LocalMessage[], ctx: DirectContext): S {
    let scan = this.byPeer.get(ctx.peerAccountId);
    if (!scan) this.byPeer.set(ctx.peerAccountId, (scan = new MessageScan(this.fresh, this.read)));
    return scan.update(messages, contextKey(ctx), ctx);
  }
}
