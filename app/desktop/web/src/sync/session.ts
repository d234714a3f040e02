// The chat sync of one signed-in account: engine, controller, the timer and
// focus triggers, and the realtime connection. The workspace starts one
// when an account is signed in and stops it when the account leaves.
import type { CloudAccount } from "../cloud/account";
import { buildEnvironment, realtimeAllowed } from "../cloud/origin";
import { every } from "../shared/clock";
import { SyncController, timedPullDue, type ControllerOptions, type Readiness } from "./controller";
import { ChatSyncEngine } from "./engine";
import { KEPT_PER_CONVERSATION } from "./cloudMessages";
import { isDesktopShell } from "../bridge/desktop";
import { RealtimeConnection } from "./realtime";

export interface ChatSyncSession {
  engine: ChatSyncEngine;
  controller: SyncController;
  readiness(): Readiness;
  // The account's own agent can run here: pull every 2 s instead of 15 s.
  setFastMode(fast: boolean): void;
  stop(): void;
}

export function startChatSync(
  account: CloudAccount,
  accountId: string,
  options: ControllerOptions = {},
): ChatSyncSession {
  // In the desktop its back end stores every chat, and the window keeps the newest messages of each.
  const engine = new ChatSyncEngine(account.client, isDesktopShell() ? KEPT_PER_CONVERSATION : null);
  account.client.activeAccountId = accountId;
  const controller = new SyncController(engine, accountId, options);
  let fast = false;
  let lastTimed = 0;
  let lastFailed = false;
  let pulling = false;
  let lastFocusPull = 0;
  const realtime = realtimeAllowed(account.client.origin, buildEnvironment())
    ? new RealtimeConnection(controller, {
        origin: account.client.origin,
        onState: (up) => {
          if (!up) lastFailed = true;
        },
      })
    : null;

  const timed = async () => {
    if (pulling) return;
    const now = Date.now();
    if (!timedPullDue(now, lastTimed, { hidden: document.hidden, realtimeUp: realtime?.up ?? false, fast, lastFailed }))
      return;
    pulling = true;
    lastTimed = now;
    try {
      await controller.request("diff");
      lastFailed = false;
    } catch {
      lastFailed = true;
    } finally {
      pulling = false;
    }
  };
  let stopTick = every(15000, () => void timed());
  const onFocus = () => {
    if (Date.now() - lastFocusPull < 5000) return;
    lastFocusPull = Date.now();
    setTimeout(() => void controller.request("diff").catch(() => {}), 500);
  };
  const onVisible = () => {
    if (!document.hidden) onFocus();
  };
  window.addEventListener("focus", onFocus);
  document.addEventListener("visibilitychange", onVisible);
  void controller.request("bootstrap").catch(() => {});
  void realtime?.connect();

  return {
    engine,
    controller,
    readiness: () => controller.readiness,
    setFastMode(next: boolean) {
      if (next === fast) return;
      fast = next;
      stopTick();
      stopTick = every(fast ? 2000 : 15000, () => void timed());
    },
    stop() {
      stopTick();
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisible);
      realtime?.close();
      controller.switchAccount("");
    },
  };
}
