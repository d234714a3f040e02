// The people stores of the signed-in account, which a window's views share,
// discarded when the account changes or signs out.
import { buildEnvironment } from "../cloud/origin";
import { cloudSessionStore } from "../cloud/sessionStore";
import { createPeopleStores, peopleClient, type PeopleStores } from "./peopleStores";

const token = async (accountId: string) => {
  const stored = await cloudSessionStore.load().catch(() => null);
  return stored && stored.accountId === accountId ? stored.token : null;
};

/** A window's people stores: those of one account at a time. */
export class WindowPeople {
  private current: PeopleStores | null = null;
  private listening = false;

  of(accountId: string): PeopleStores {
    if (!this.listening) {
      this.listening = true;
      cloudSessionStore.changed.subscribe((next) => {
        if (this.current?.accountId !== next) this.drop();
      });
    }
    if (this.current?.accountId === accountId) return this.current;
    this.drop();
    this.current = createPeopleStores(accountId, peopleClient(), () => token(accountId), buildEnvironment());
    return this.current;
  }

  private drop() {
    this.current?.contacts.dispose();
    this.current?.presence.dispose();
    this.current = null;
  }
}

declare module "../window/windowState" {
  interface WindowState {
    /** The contacts and presence of the signed-in account. */
    readonly people: WindowPeople;
  }
}
