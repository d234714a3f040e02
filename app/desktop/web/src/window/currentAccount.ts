// The signed-in cloud account of this window, for pieces that need more
// than its id (the account menu, the settings dialog).
import { createContext, useContext } from "react";
import type { CloudAccount, CloudAccountState } from "../cloud/account";
import { useStore } from "../shared/store";

export const CurrentAccount = createContext<CloudAccount | null>(null);

export function useCurrentAccount(): { account: CloudAccount | null; state: CloudAccountState | null } {
  const account = useContext(CurrentAccount);
  const state = useStore(account);
  return { account, state };
}
