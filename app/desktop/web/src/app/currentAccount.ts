// The signed-in cloud account of this window, for pieces that need more
// than its id (the account menu, the settings dialog).
import { createContext, useContext, useSyncExternalStore } from "react";
import type { CloudAccount, CloudAccountState } from "../cloud/account";

export const CurrentAccount = createContext<CloudAccount | null>(null);

const noState = () => null;
const noSubscribe = () => () => {};

export function useCurrentAccount(): { account: CloudAccount | null; state: CloudAccountState | null } {
  const account = useContext(CurrentAccount);
  const state = useSyncExternalStore(
    account ? (listener) => account.subscribe(listener) : noSubscribe,
    account ? () => account.state : noState,
  );
  return { account, state };
}
