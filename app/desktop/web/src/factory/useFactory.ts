// The Factory page's data and actions: the agents, builds and library it lists, the open build with its builder
// session, and opening, publishing and discarding builds. FactoryPage draws what this hook holds.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { WorkspacePageProps } from "../window/workspacePages";
import { desktopCommand } from "../bridge/commands";
import { invokeDesktopCommand, isDesktopShell } from "../bridge/desktop";
import { FactoryBuildSession } from "./buildSession";
import {
  buildName,
  existingAgentSeed,
  publishArtifactBuild,
  savedAgentBaseline,
  publishCloudAgent,
  publishFailureText,
  publishedArtifacts,
  publishNewAgent,
  TOOL_DESCRIPTIONS,
} from "./publishing";
import type { CloudAgentDefinition } from "../cloudAgents/definitions";
import { useCurrentAccount } from "../window/currentAccount";
import { cloudHostRecord, hostAccountOf } from "../directChats/host";
import { randomAvatarSeed, type AvatarChoice } from "./AvatarPicker";
import {
  agentDirectory,
  cloudAgentView,
  sharedAgentView,
  LOCAL_AGENT_ID,
  localAgentSeed,
  localAgentView,
  matchingAgents,
  publishLocalAgent,
  type AgentView,
  type LocalAgentProfile,
} from "./agentViews";
import {
  readLocalAgentPrefs,
  saveAgentRoute,
  settingsFileOf,
  writeLocalAgentPrefs,
  type LocalAgentPrefs,
} from "./localAgentRoute";
import {
  configFileOf,
  NO_WRITABLE_CONFIG,
  readConfigDraft,
  readLocalAgentConfig,
  saveLocalAgentConfig,
  writeConfigDraft,
  type ConfigDraft,
  type LoadedConfig,
} from "./localAgentConfig";
import { agentLabelOf } from "../chats/chatState";
import { baseModelOptions } from "../workspace/ComposerModelBar";
import { cloudSessionStore } from "../cloud/sessionStore";
import { CloudAgentStore } from "../cloudAgents/store";
import { useWindowState } from "../window/windowState";
import {
  artifactTargetKey,
  buildStatusLabel,
  createTargetKey,
  existingSkillSeed,
  existingToolSeed,
  legacyAgentTargetKey,
  newBuildSeed,
  parseTargetKey,
  type ArtifactKind,
  type FactoryDraft,
} from "./targets";
import { useListScroll } from "./listScroll";
import { useInstalledSkillLibrary, type LibKind } from "./skillLibrary";
import { useStore } from "../shared/store";

interface BuildSummary {
  draftId: string;
  targetKey: string;
  sessionId: string | null;
  artifactKind: ArtifactKind;
  name: string;
  lifecycle: string;
  updatedAtMs: number;
  available: boolean;
}

function messageOf(error: unknown, fallback: string): string {
  if (error instanceof Error && error.message) return error.message;
  return typeof error === "string" && error ? error : fallback;
}

interface Route {
  targetKey: string;
  sessionId: string | null;
  kind: ArtifactKind;
  seed: FactoryDraft;
  returnTo: "build" | "library" | "agent";
}

// The account's default agent: its id, picture and current avatar version
// (from its picture's address, else from its cloud definition).
export function defaultAgentOf(
  account: Record<string, unknown> | null,
  definitions: readonly CloudAgentDefinition[],
): { agentId: string; avatarUrl: string | null; version: number | null } | null {
  const agent = account?.defaultAgent as { agentId?: unknown; avatarUrl?: unknown } | null | undefined;
  if (!agent || typeof agent.agentId !== "string" || !agent.agentId) return null;
  const avatarUrl = typeof agent.avatarUrl === "string" && agent.avatarUrl ? agent.avatarUrl : null;
  const fromUrl = avatarUrl ? /[?&]version=(\d+)/.exec(avatarUrl) : null;
  const definition = definitions.find((d) => d.agentId === agent.agentId);
  const version = fromUrl ? Number(fromUrl[1]) : (definition?.avatar.version ?? null);
  return { agentId: agent.agentId, avatarUrl, version };
}

// Same for every window: a memo of each build session object.
const readers = new WeakMap<FactoryBuildSession, (path: string) => Promise<unknown>>();
function readFile(session: FactoryBuildSession) {
  let reader = readers.get(session);
  if (!reader) {
    reader = (path: string) => session.readFile(path);
    readers.set(session, reader);
  }
  return reader;
}

export function useFactory({ accountId, store }: WorkspacePageProps) {
  const { account, state: accountState } = useCurrentAccount();
  const chatState = useStore(store, (s) => s.chatState);
  // New agents go to the signed-in account's cloud agent directory.
  // The window's directory of the account's agents, else one of the page's own.
  const { agents: windowAgents, people, notices } = useWindowState();
  const directory = useStore(windowAgents);
  const agents = useMemo(
    () =>
      directory?.store ??
      (account
        ? new CloudAgentStore(account.client, () => cloudSessionStore.load(), notices.agentDirectoryChanged.subscribe)
        : null),
    [account, directory, notices],
  );
  const definitions = useStore(agents);
  // The shared summaries are replaced as a whole when they change, which this follows.
  const sharedByOwner = useStore(agents, () => agents?.shared ?? null);
  const ownAgents = useMemo(
    () =>
      [...(definitions?.values() ?? [])]
        .filter((d) => d.status === "active")
        .sort((a, b) => a.name.localeCompare(b.name)),
    [definitions],
  );
  const [agentSelected, setAgentSelected] = useState<string | null>(null);
  useEffect(() => void agents?.refreshDefinitions().catch(() => {}), [agents]);
  const [section, setSection] = useState<"build" | "agent" | "library">("build");
  // The agents the user's contacts share with the user's chats, read for the Agent section.
  const contacts = useStore(section === "agent" && accountId ? people.of(accountId).contacts : null);
  const contactIds = [...new Set((contacts?.contacts ?? []).map((c) => c.accountId).filter(Boolean))].sort().join(",");
  useEffect(() => {
    if (agents && contactIds) void agents.refreshShared(contactIds.split(",")).catch(() => {});
  }, [agents, contactIds]);
  const [libKind, setLibKind] = useState<LibKind>("skill");
  const [libSearch, setLibSearch] = useState<Record<LibKind, string>>({ skill: "", tool: "", plugin: "" });
  const listScroll = useListScroll();
  const [libSelected, setLibSelected] = useState<string | null>(null);
  const library = useInstalledSkillLibrary();
  const profile = (chatState?.localAgent ?? null) as LocalAgentProfile | null;
  const configPath = isDesktopShell() ? configFileOf(profile?.identityFiles) : null;
  // Where the local agent's route is saved, its remembered access and fallback, and the fallback chosen for its open build.
  const settingsPath = isDesktopShell() ? settingsFileOf(profile?.identityFiles) : null;
  const [localPrefs, setLocalPrefs] = useState(readLocalAgentPrefs);
  const [fallbackChoice, setFallbackChoice] = useState<string | null | undefined>(undefined);
  // The local agent's configuration file as last read, with its edit history.
  const [localConfig, setLocalConfig] = useState<LoadedConfig | null>(null);
  const profileRef = useRef({ profile, skills: library.skills });
  profileRef.current = { profile, skills: library.skills };
  const reloadConfig = useCallback(async (path: string) => {
    const { profile: p, skills } = profileRef.current;
    const current = {
      systemPrompt: typeof p?.systemPrompt === "string" ? p.systemPrompt : "",
      loadedSkills: skills.filter((s) => s.enabled).map((s) => s.name),
      loadedTools: p?.loadedTools ?? [],
      loadedPlugins: p?.loadedPlugins ?? [],
    };
    const loaded = await readLocalAgentConfig(invokeDesktopCommand, path, current);
    setLocalConfig(loaded);
    return loaded;
  }, []);
  useEffect(() => {
    setLocalConfig(null);
    if (configPath) void reloadConfig(configPath).catch(() => {});
  }, [configPath, reloadConfig]);
  const session = useMemo(() => new FactoryBuildSession((name, args) => invokeDesktopCommand(name, args)), []);
  // The signed-in account's own agent (else the local agent inside the shell), then the cloud agents, own and shared.
  const hostAccount = useMemo(() => hostAccountOf(accountState?.account ?? null), [accountState?.account]);
  const agentViews = useMemo(() => {
    const mine = new Set(ownAgents.map((a) => a.agentId));
    const shared = (agents?.sharedAgents ?? [])
      .filter((a) => a.ownerAccountId !== accountId && !mine.has(a.agentId))
      .map(sharedAgentView);
    const cloud = [...ownAgents.map((a) => cloudAgentView(a, accountId)), ...shared];
    const enabled = library.skills.filter((s) => s.enabled).map((s) => s.name);
    const local = isDesktopShell()
      ? localAgentView(agentLabelOf(chatState), profile, enabled, localConfig?.config, localPrefs)
      : null;
    const hosts = hostAccount ? [cloudHostRecord(hostAccount)] : [];
    return agentDirectory(hosts, local, chatState?.localAgent?.label?.trim() || null, cloud);
  }, [
    ownAgents,
    accountId,
    chatState,
    profile,
    library.skills,
    localConfig,
    hostAccount,
    localPrefs,
    agents,
    sharedByOwner,
  ]);
  const [agentSearch, setAgentSearch] = useState("");
  // The account's default agent, which carries the local agent's avatar in the cloud.
  const defaultAgent = useMemo(
    () => defaultAgentOf(accountState?.account ?? null, ownAgents),
    [accountState?.account, ownAgents],
  );
  const modelOptions = useMemo(() => (isDesktopShell() ? baseModelOptions(chatState) : []), [chatState]);
  const state = useStore(session);
  const [builds, setBuilds] = useState<BuildSummary[] | null>(null);
  const [route, setRoute] = useState<Route | null>(null);
  const [message, setMessage] = useState<{ text: string; tone: "info" | "success" | "error" } | null>(null);
  const [publishing, setPublishing] = useState(false);
  // The avatar chosen for a new agent build, sent when it is published.
  const [avatarChoice, setAvatarChoice] = useState<AvatarChoice | null>(null);
  const [buildSearch, setBuildSearch] = useState("");
  const reloadBuilds = useCallback(() => {
    desktopCommand<BuildSummary[]>("desktop_agent_builder_list").then(
      (list) => setBuilds(list ?? []),
      () => setBuilds((b) => b ?? []),
    );
  }, []);
  useEffect(
    () => reloadBuilds(),
    [reloadBuilds, state.status?.lifecycle, state.status?.sessionId, state.status?.validation.fingerprint],
  );
  useEffect(() => {
    session.onResolved = (status) =>
      setRoute((r) => (r ? { ...r, targetKey: status.targetKey, sessionId: status.sessionId } : r));
  }, [session]);
  const artifacts = useMemo(
    () => ({
      tool: publishedArtifacts(builds ?? [], "tool", agentViews),
      plugin: publishedArtifacts(builds ?? [], "plugin", agentViews),
    }),
    [builds, agentViews],
  );

  // A publish message belongs to the build it was about: another section drops it.
  const showSection = (next: typeof section) => {
    setSection(next);
    setMessage(null);
  };
  const open = (next: Route) => {
    setRoute(next);
    setMessage(null);
    setFallbackChoice(undefined);
    // A new agent starts with a generated avatar of its own.
    setAvatarChoice(
      next.kind === "agent" && parseTargetKey(next.targetKey)?.creating
        ? { action: "regenerate", seed: randomAvatarSeed() }
        : null,
    );
    setSection("build");
    void session.open(next.targetKey, next.sessionId, next.seed, true, isDesktopShell());
  };
  const start = (kind: ArtifactKind) => {
    if (kind === "agent" && !agents) return;
    open({
      targetKey: createTargetKey(accountId, kind),
      sessionId: null,
      kind,
      seed: newBuildSeed(kind),
      returnTo: section,
    });
  };
  // Routing into a build looks the build up first; meanwhile the page says so.
  const [routing, setRouting] = useState(0);
  const routed =
    <A extends unknown[]>(work: (...args: A) => Promise<void>) =>
    (...args: A) => {
      setRouting((n) => n + 1);
      void work(...args).finally(() => setRouting((n) => n - 1));
    };
  const findBuild = (targetKey: string) => (builds ?? []).find((b) => b.targetKey === targetKey) ?? null;
  // The build of the first candidate key: among the known builds, else in the
  // reloaded list, else as the back end resolves each key in turn.
  const locateBuild = async (keys: string[]): Promise<BuildSummary | null> => {
    const known = keys.map(findBuild).find(Boolean);
    if (known) return known;
    const list = await desktopCommand<BuildSummary[]>("desktop_agent_builder_list").catch(() => null);
    if (list) {
      setBuilds(list);
      const listed = keys.map((key) => list.find((b) => b.targetKey === key)).find(Boolean);
      if (listed) return listed;
    }
    for (const key of keys) {
      const resolved = await desktopCommand<BuildSummary | null>("desktop_agent_builder_resolve", {
        targetKey: key,
      }).catch(() => null);
      if (resolved) return resolved;
    }
    return null;
  };
  const editArtifact = async (kind: LibKind, id: string) => {
    const key = `${accountId ? `account:${encodeURIComponent(accountId)}` : "device"}:${kind}:${encodeURIComponent(id)}`;
    let seed: FactoryDraft;
    if (kind === "skill") {
      const skill = library.skills.find((s) => s.id === id);
      const detail = await desktopCommand<{ skillMd?: string }>("desktop_skill_library_detail", { skillId: id }).catch(
        () => null,
      );
      seed = existingSkillSeed({
        name: skill?.name ?? id,
        description: skill?.description ?? "",
        content: detail?.skillMd ?? null,
      });
    } else {
      const item = artifacts[kind].find((a) => a.id === id);
      seed = existingToolSeed(kind, { name: item?.name ?? id, description: item?.description ?? "" });
    }
    const found = await locateBuild([key]);
    open({ targetKey: key, sessionId: found?.sessionId ?? null, kind, seed, returnTo: "library" });
  };

  const editAgent = async (agent: CloudAgentDefinition) => {
    const keys = [artifactTargetKey(accountId, "agent", agent.agentId), legacyAgentTargetKey(accountId, agent.agentId)];
    const found = await locateBuild(keys);
    open({
      targetKey: found?.targetKey ?? keys[0],
      sessionId: found?.sessionId ?? null,
      kind: "agent",
      seed: existingAgentSeed(agent),
      returnTo: "agent",
    });
  };

  const editLocalAgent = async (agent: AgentView) => {
    const key = artifactTargetKey(accountId, "agent", LOCAL_AGENT_ID);
    const found = await locateBuild([key]);
    const seed = localAgentSeed(agent);
    const unsaved = agent.configPath ? readConfigDraft(LOCAL_AGENT_ID) : null;
    if (unsaved) {
      seed.systemPrompt = unsaved.systemPrompt ?? seed.systemPrompt;
      seed.tools = unsaved.loadedTools ?? seed.tools;
      seed.plugins = unsaved.loadedPlugins ?? seed.plugins;
      if (unsaved.loadedSkills) seed.skills = localAgentSeed({ ...agent, skills: unsaved.loadedSkills }).skills;
    }
    open({
      targetKey: found?.targetKey ?? key,
      sessionId: found?.sessionId ?? null,
      kind: "agent",
      seed,
      returnTo: "agent",
    });
  };

  // A listed build opens with the seed of the agent or library item it edits, else a new build's.
  const openSummary = async (b: BuildSummary) => {
    const parsed = parseTargetKey(b.targetKey);
    const kind = parsed?.kind ?? b.artifactKind ?? "agent";
    const id = parsed?.artifactId ?? null;
    let seed = newBuildSeed(kind);
    if (id && kind === "agent") {
      const agent = ownAgents.find((a) => a.agentId === id);
      if (agent) seed = existingAgentSeed(agent);
    } else if (id && kind === "skill") {
      const skill = library.skills.find((s) => s.id === id);
      if (skill) {
        const detail = await desktopCommand<{ skillMd?: string }>("desktop_skill_library_detail", {
          skillId: id,
        }).catch(() => null);
        seed = existingSkillSeed({
          name: skill.name,
          description: skill.description ?? "",
          content: detail?.skillMd ?? null,
        });
      }
    } else if (id && (kind === "tool" || kind === "plugin")) {
      const item = artifacts[kind].find((a) => a.id === id);
      if (item) seed = existingToolSeed(kind, { name: item.name, description: item.description });
    }
    open({ targetKey: b.targetKey, sessionId: b.sessionId, kind, seed, returnTo: section });
  };

  // Archives a private cloud agent; the window's active agent, and the inspected one, fall back to the local agent.
  const deleteAgent = async (agent: AgentView) => {
    if (!directory) return;
    try {
      await directory.archiveCloudAgent({
        id: agent.contactId ?? agent.id,
        cloudAgentId: agent.cloud?.agentId ?? null,
      });
      // The local agent may be listed under its collaboration host's id.
      const active = directory.activeAgentId;
      setAgentSelected(
        agentViews.some((a) => a.id === active) ? active : (agentViews.find((a) => a.local)?.id ?? null),
      );
      setMessage({ text: `Deleted ${agent.name}.`, tone: "success" });
    } catch (error) {
      setMessage({ text: messageOf(error, "Could not archive Agent."), tone: "error" });
    }
  };

  const publish = async () => {
    if (!route || publishing) return;
    setPublishing(true);
    try {
      const target = parseTargetKey(route.targetKey);
      if (route.kind === "agent" && target?.artifactId === LOCAL_AGENT_ID && state.status?.draft) {
        const local = agentViews.find((a) => a.local);
        const chosen = avatarChoice;
        const text = await publishLocalAgent(
          local ? localAgentSeed(local) : route.seed,
          state.status.draft,
          {
            progress: (text) => setMessage({ text, tone: "info" }),
            setSkillEnabled: (name, enabled) =>
              invokeDesktopCommand("desktop_skill_library_set_enabled", { name, enabled }),
            rename: async (name) => {
              if (account?.state.account) await account.updateProfile({ agentDisplayName: name });
              await invokeDesktopCommand("desktop_chat_rename_agent", { name });
            },
            saveAvatar:
              account && defaultAgent && chosen
                ? () =>
                    account.updateProfile({
                      agentAvatarMutation: {
                        ...chosen,
                        ...(defaultAgent.version === null ? {} : { expectedVersion: defaultAgent.version }),
                      },
                    })
                : undefined,
            saveConfig:
              local?.configPath && localConfig
                ? async (draft) => {
                    const path = local.configPath!;
                    const next = {
                      systemPrompt: draft.systemPrompt,
                      loadedSkills: draft.skills.map((s) => s.name),
                      loadedTools: draft.tools,
                      loadedPlugins: draft.plugins,
                    };
                    const saved = await saveLocalAgentConfig(path, localConfig, next, {
                      invoke: invokeDesktopCommand,
                      progress: (text) => setMessage({ text, tone: "info" }),
                    });
                    setLocalConfig(saved.loaded);
                    return saved.message;
                  }
                : undefined,
            saveRoute: settingsPath
              ? async (draft, fallbackModel) => {
                  const saved = await saveAgentRoute(invokeDesktopCommand, settingsPath, draft);
                  keepLocalPrefs({ fallbackModel });
                  return saved;
                }
              : undefined,
            saveAccess: (access) => keepLocalPrefs({ access }),
          },
          !!chosen,
          {
            saved: localPrefs.fallbackModel,
            chosen: fallbackChoice === undefined ? localPrefs.fallbackModel : fallbackChoice,
          },
        );
        setAvatarChoice(null);
        setFallbackChoice(undefined);
        writeConfigDraft(LOCAL_AGENT_ID, null);
        await library.refresh();
        void invokeDesktopCommand("desktop_chat_state", { activeSessionId: null }).then(
          (next) => next && store?.applyChatState(next as never),
          () => {},
        );
        setMessage({ text, tone: "success" });
        return;
      }
      if (route.kind === "agent" && !target?.creating) {
        const agent = ownAgents.find((a) => a.agentId === target?.artifactId);
        if (!agents || !agent) throw new Error("Agent updates are unavailable in this session.");
        const updated = await publishCloudAgent(agent, state.status, {
          accountId,
          avatar: avatarChoice ? { ...avatarChoice, expectedVersion: agent.avatar.version } : null,
          testDraft: () => session.testDraft(),
          retarget: (key) => session.retarget(key),
          markPublished: () => session.markPublished(),
          reloadBuilds,
          progress: (text) => setMessage({ text, tone: "info" }),
          updateAgent: (id, changes) =>
            directory
              ? directory.updateCloudAgent({ id: `cloud-agent:${id}`, cloudAgentId: id }, changes)
              : agents.updateDefinition(id, changes),
        });
        setAvatarChoice(null);
        setMessage({ text: updated.message, tone: "success" });
        return;
      }
      if (route.kind === "agent") {
        if (!agents) throw new Error("Agent updates are unavailable in this session.");
        const created = await publishNewAgent(state.status, {
          accountId,
          avatar: avatarChoice,
          testDraft: () => session.testDraft(),
          retarget: (key) => session.retarget(key),
          markPublished: () => session.markPublished(),
          reloadBuilds,
          progress: (text) => setMessage({ text, tone: "info" }),
          createAgent: async (request) => {
            if (directory) {
              const view = await directory.createCloudAgent(request);
              return { agentId: view.cloudAgentId, name: view.name };
            }
            const definition = await agents.createDefinition(request);
            return { agentId: definition.agentId, name: definition.name };
          },
        });
        setAvatarChoice(null);
        setMessage({ text: created.message, tone: "success" });
        return;
      }
      const published = await publishArtifactBuild(route.kind, state.status, {
        accountId,
        testDraft: () => session.testDraft(),
        retarget: (key) => session.retarget(key),
        markPublished: () => session.markPublished(),
        installSkill: (args) =>
          invokeDesktopCommand("desktop_agent_builder_install_skill", { ...args }) as Promise<{
            id?: string;
            name?: string;
          } | null>,
        reloadLibrary: () => library.refresh(),
        reloadBuilds,
        progress: (text) => setMessage({ text, tone: "info" }),
      });
      setLibKind(published.kind as LibKind);
      setLibSelected(published.artifactId);
      setMessage({ text: published.message, tone: "success" });
    } catch (error) {
      setMessage({ text: messageOf(error, publishFailureText(route.kind)), tone: "error" });
    } finally {
      setPublishing(false);
    }
  };
  const discard = async () => {
    if (!route) return;
    if (await session.discard()) {
      setAvatarChoice(null);
      setFallbackChoice(undefined);
      const back = route.returnTo;
      setRoute(null);
      setSection(back);
      reloadBuilds();
      if (parseTargetKey(route.targetKey)?.artifactId === LOCAL_AGENT_ID) {
        // The local agent goes back to what its configuration file holds.
        writeConfigDraft(LOCAL_AGENT_ID, null);
        const path = agentViews.find((a) => a.local)?.configPath ?? null;
        if (path) await reloadConfig(path).catch(() => {});
        setMessage({ text: path ? `Reverted to ${path}` : "Reverted to saved values", tone: "info" });
      }
    }
  };
  // Saving the configuration file as text reads the configuration again.
  const keepLocalPrefs = (change: Partial<LocalAgentPrefs>) =>
    setLocalPrefs((prefs) => {
      const next = { ...prefs, ...change };
      writeLocalAgentPrefs(next);
      return next;
    });

  // The local agent's prompt saved into its configuration file from a build's files.
  const savePrompt = async (text: string): Promise<string> => {
    if (!configPath || !localConfig) throw new Error(NO_WRITABLE_CONFIG);
    const saved = await saveLocalAgentConfig(
      configPath,
      localConfig,
      { ...localConfig.config, systemPrompt: text },
      { invoke: invokeDesktopCommand, progress: (note) => setMessage({ text: note, tone: "info" }) },
    );
    setLocalConfig(saved.loaded);
    return saved.message;
  };

  const identityFileSaved = async (path: string) => {
    if (path !== configPath) return null;
    await reloadConfig(path);
    return `Loaded updated config from ${path}`;
  };

  const parsed = route ? parseTargetKey(route.targetKey) : null;
  const creating = parsed?.creating ?? false;
  // The saved cloud agent an agent build edits, which its changes are counted against.
  const editedAgent =
    route?.kind === "agent" && !creating ? ownAgents.find((a) => a.agentId === parsed?.artifactId) : undefined;
  const editedLocal =
    route?.kind === "agent" && parsed?.artifactId === LOCAL_AGENT_ID ? agentViews.find((a) => a.local) : undefined;
  // The local agent's configuration edits not yet published, kept beside the builder's draft.
  const localDraft = editedLocal?.configPath && state.status?.draft ? state.status.draft : null;
  let unsaved: string | null = null;
  if (localDraft && editedLocal) {
    const baseline = localAgentSeed(editedLocal);
    const out: ConfigDraft = {};
    const same = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((x) => b.includes(x));
    if (localDraft.systemPrompt !== baseline.systemPrompt) out.systemPrompt = localDraft.systemPrompt;
    const skills = localDraft.skills.map((x) => x.name);
    if (
      !same(
        skills,
        baseline.skills.map((x) => x.name),
      )
    )
      out.loadedSkills = skills;
    if (!same(localDraft.tools, baseline.tools)) out.loadedTools = localDraft.tools;
    if (!same(localDraft.plugins, baseline.plugins)) out.loadedPlugins = localDraft.plugins;
    unsaved = JSON.stringify(out);
  }
  useEffect(() => {
    if (unsaved === null) return;
    const out = JSON.parse(unsaved) as ConfigDraft;
    writeConfigDraft(LOCAL_AGENT_ID, Object.keys(out).length ? out : null);
  }, [unsaved]);
  const label = route
    ? buildStatusLabel(state.status, state.opening, route.kind === "agent" && parsed?.artifactId === LOCAL_AGENT_ID)
    : null;
  const name = route ? buildName(route.kind, state.status) : "";
  const libCount = library.skills.length + artifacts.tool.length + artifacts.plugin.length;
  const query = buildSearch.trim().toLowerCase();
  const shownBuilds = (builds ?? []).filter(
    (b) => !query || [b.name, b.artifactKind, b.lifecycle].some((t) => (t ?? "").toLowerCase().includes(query)),
  );
  const shownAgents = matchingAgents(agentViews, agentSearch);
  const inspected = agentViews.find((a) => a.id === agentSelected) ?? null;
  const openBuild = routed(openSummary);
  const editLibraryItem = routed(editArtifact);
  const chooseLibKind = (kind: LibKind) => {
    setLibKind(kind);
    setLibSelected(null);
  };
  const searchLib = (text: string) => setLibSearch((all) => ({ ...all, [libKind]: text }));
  const editInspected = () => {
    const agent = agentViews.find((a) => a.id === agentSelected);
    if (agent?.local) routed(editLocalAgent)(agent);
    else if (agent?.cloud && agent.owned) routed(editAgent)(agent.cloud);
  };
  const updateDraft = (change: FactoryDraft | ((draft: FactoryDraft) => FactoryDraft), notice?: string) =>
    void session
      .updateDraft(change)
      .then((saved) => saved && setMessage({ text: notice ?? "Saved to the private agent draft.", tone: "success" }));
  // What the open build's workspace is given beyond its build: what it may load, the avatar, the baseline its
  // changes are counted against, and the local agent's history and runs.
  const workspaceExtras = () => ({
    known: {
      skills: library.skills,
      tools: [...new Set([...Object.keys(TOOL_DESCRIPTIONS), ...artifacts.tool.map((a) => a.name)])],
      plugins: artifacts.plugin.map((a) => a.name),
    },
    avatar:
      route?.kind === "agent" && creating && account && avatarChoice
        ? {
            choice: avatarChoice,
            seed: avatarChoice.action === "regenerate" ? avatarChoice.seed : "",
            cloudOrigin: account.client.origin,
            onChange: setAvatarChoice,
          }
        : editedAgent && account
          ? {
              choice: avatarChoice,
              seed: editedAgent.avatar.seed || editedAgent.agentId,
              imageUrl: editedAgent.avatarUrl ?? null,
              cloudOrigin: account.client.origin,
              onChange: setAvatarChoice,
            }
          : editedLocal && account && defaultAgent
            ? {
                choice: avatarChoice,
                seed: defaultAgent.agentId,
                imageUrl: defaultAgent.avatarUrl,
                cloudOrigin: account.client.origin,
                onChange: setAvatarChoice,
              }
            : undefined,
    baselineAvatar: (editedAgent || editedLocal) && avatarChoice ? avatarChoice : null,
    baseline: editedAgent ? savedAgentBaseline(editedAgent) : editedLocal ? localAgentSeed(editedLocal) : undefined,
    localAgent: editedLocal
      ? {
          configPath: editedLocal.configPath,
          settingsPath,
          fallbackChanged: fallbackChoice !== undefined && fallbackChoice !== localPrefs.fallbackModel,
          history: localConfig?.config.editHistory ?? [],
        }
      : undefined,
    fallback:
      editedLocal && settingsPath
        ? {
            model: fallbackChoice === undefined ? localPrefs.fallbackModel : fallbackChoice,
            onChange: setFallbackChoice,
          }
        : undefined,
    agentRuns: editedLocal ? { reachouts: [], activities: editedLocal.activities } : undefined,
    modelOptions: editedLocal && !settingsPath ? undefined : modelOptions,
    filesAgent: agentViews.find((a) => a.local) ?? null,
    onSavePrompt: configPath && localConfig ? savePrompt : undefined,
  });
  return {
    agents,
    directory,
    section,
    showSection,
    start,
    agentViews,
    shownAgents,
    agentSelected,
    setAgentSelected,
    agentSearch,
    setAgentSearch,
    inspected,
    editInspected,
    deleteAgent: directory ? deleteAgent : undefined,
    identityFileSaved,
    builds,
    shownBuilds,
    buildSearch,
    setBuildSearch,
    openBuild,
    routing,
    listScroll,
    library,
    artifacts,
    libCount,
    libKind,
    chooseLibKind,
    libSelected,
    setLibSelected,
    libSearch: libSearch[libKind],
    searchLib,
    editLibraryItem,
    route,
    name,
    label,
    creating,
    session,
    state,
    modelOptions,
    publishing,
    publish,
    discard,
    updateDraft,
    readFile: readFile(session),
    workspaceExtras,
    message,
  };
}
