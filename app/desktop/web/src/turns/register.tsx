// Makes the desktop the execution host of the signed-in account's agents, as
// a background piece of the workspace in the desktop web view (outside it
// there is no local runtime to offer), and has the local profile take the
// account's cloud identity once the canonical state is loaded.
import { useEffect, useMemo, useRef } from "react";
import { useCurrentAccount } from "../window/currentAccount";
import { ProfileAdoption } from "../cloud/presence";
import { registerWorkspacePiece, type WorkspacePageProps } from "../window/workspacePages";
import { invokeDesktopCommand, isDesktopShell } from "../bridge/desktop";
import { cloudSessionStore } from "../cloud/sessionStore";
import { peopleClient } from "../people/peopleStores";
import { turnViewOf } from "./snapshots";
import { ContactIdentities, ProviderAuthPublisher, startDesktopRuntime } from "./desktopRuntime";
import { useWindowState } from "../window/windowState";

const refreshCanonical = (accountId: string) =>
  window.dispatchEvent(new CustomEvent("tamsu.canonical-state-refresh", { detail: { accountId } }));

function DesktopRuntime({ accountId, workspace, store }: WorkspacePageProps) {
  const { readiness, auth, people: windowPeople, subsessions, turns } = useWindowState();
  const ready = useRef(false);
  ready.current = Boolean(workspace?.ready);
  const storeRef = useRef(store);
  storeRef.current = store;
  const runtimeRef = useRef<ReturnType<typeof startDesktopRuntime> | null>(null);

  useEffect(() => {
    if (!accountId || !isDesktopShell()) return;
    const client = peopleClient();
    const runtime = startDesktopRuntime({
      accountId,
      client,
      runtimeReady: () => ready.current,
      agentDefinitions: async () => {
        const stored = await cloudSessionStore.load();
        if (!stored || stored.accountId !== accountId) return [];
        return (await client.agents(stored.token)) as Array<{
          agentId?: string;
          archived?: boolean;
          archivedAt?: unknown;
        }>;
      },
      follow: (turn) => storeRef.current?.followTurn(turnViewOf(turn)),
      readiness,
      subsessions,
      turns,
    });
    // Provider credentials for the cloud's fallback runs follow every local change.
    const releaseAuth = auth.start();
    const publisher = new ProviderAuthPublisher(client, () => auth.state.desktopAuthState);
    let intent = auth.state.providerAuthSyncIntent;
    publisher.offer(intent);
    const stopIntents = auth.subscribe(() => {
      if (auth.state.providerAuthSyncIntent === intent) return;
      intent = auth.state.providerAuthSyncIntent;
      publisher.offer(intent);
    });
    // The contacts' identities join the canonical store whenever the list changes.
    const identities = new ContactIdentities(async (identity) => {
      await invokeDesktopCommand("desktop_canonical_upsert_identity_fast", { request: identity });
    });
    const people = windowPeople.of(accountId);
    const stopContacts = people.contacts.subscribe(
      (s) => void identities.changed(s.contacts).then((wrote) => wrote && refreshCanonical(accountId)),
    );
    runtimeRef.current = runtime;
    return () => {
      runtimeRef.current = null;
      runtime.stop();
      stopIntents();
      publisher.stop();
      releaseAuth();
      stopContacts();
    };
  }, [accountId, readiness, auth, windowPeople, subsessions, turns]);

  // Once the workspace has its data the agents are announced without waiting for the next round.
  const loaded = Boolean(workspace?.ready);
  useEffect(() => {
    if (loaded) runtimeRef.current?.announce();
  }, [loaded]);

  // The local profile takes the cloud identity (again after a change of name or picture).
  const { state: accountState } = useCurrentAccount();
  const record = accountState?.account ?? null;
  const adoption = useMemo(
    () =>
      new ProfileAdoption((request) =>
        invokeDesktopCommand("desktop_canonical_adopt_cloud_profile_identity", { request }),
      ),
    [],
  );
  useEffect(() => adoption.accountChanged(), [adoption, accountId]);
  useEffect(() => {
    if (!loaded || !accountId || !isDesktopShell() || !record || record.accountId !== accountId) return;
    adoption.request(record as Parameters<ProfileAdoption["request"]>[0])?.then(
      (delta) => delta && refreshCanonical(accountId),
      () => undefined,
    );
  }, [adoption, loaded, accountId, record]);

  return null;
}

registerWorkspacePiece("background", "desktop-runtime", DesktopRuntime, { followsWorkspace: true });
