// The page's update controller: one check and one install at a time, the
// download progress, and the relaunch into the installed version.
import { manualDownloadUrl } from "./releaseNotes";
import { Signal, type Readable } from "../shared/store";

export type UpdateStatus =
  "idle" | "checking" | "available" | "up-to-date" | "downloading" | "installing" | "relaunching" | "failed";

export interface UpdateState {
  status: UpdateStatus;
  currentVersion?: string;
  latestVersion?: string;
  notes?: string;
  manualDownloadUrl?: string;
  receivedBytes?: number;
  totalBytes?: number;
  failureStage?: "check" | "install";
  error?: string;
}

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export interface FoundUpdate {
  currentVersion: string;
  version: string;
  body?: string | null;
  downloadAndInstall(onEvent: (event: DownloadEvent) => void): Promise<void>;
  close?(): Promise<void> | void;
}

export interface UpdateAdapter {
  isNative: boolean;
  check(): Promise<FoundUpdate | null>;
  currentVersion(): Promise<string>;
  relaunch(): Promise<void>;
  webOrigin: string;
}

export const CHECK_FAILED = "Unable to check for Tamsu updates. Check your connection and try again.";
export const INSTALL_FAILED = "Unable to install the verified Tamsu update.";

function messageOf(error: unknown, fallback: string): string {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === "string" && error) return error;
  return fallback;
}

export class UpdateController implements Readable<UpdateState> {
  private adapter: UpdateAdapter;
  private state: UpdateState = { status: "idle" };
  private readonly changed = new Signal<[UpdateState]>();
  private found: FoundUpdate | null = null;
  private checking: Promise<UpdateState> | null = null;
  private installing: Promise<void> | null = null;

  constructor(adapter: UpdateAdapter) {
    this.adapter = adapter;
  }

  getState(): UpdateState {
    return this.state;
  }

  readonly getSnapshot = (): UpdateState => this.state;

  readonly subscribe = this.changed.subscribe;

  private set(state: UpdateState) {
    this.state = state;
    this.changed.notify(state);
  }

  private async version(): Promise<string | undefined> {
    try {
      const version = (await this.adapter.currentVersion()).trim();
      return version || this.state.currentVersion;
    } catch {
      return this.state.currentVersion;
    }
  }

  check(): Promise<UpdateState> {
    if (this.checking) return this.checking;
    if (!this.adapter.isNative) {
      this.set({ status: "idle" });
      return Promise.resolve(this.state);
    }
    if (this.installing) return Promise.resolve(this.state);
    const run = (async () => {
      const previous = this.state;
      this.set({ status: "checking", currentVersion: previous.currentVersion });
      const stale = this.found;
      this.found = null;
      await Promise.resolve(stale?.close?.()).catch(() => {});
      const currentVersion = await this.version();
      try {
        const update = await this.adapter.check();
        if (update) {
          this.found = update;
          this.set({
            status: "available",
            currentVersion: update.currentVersion || currentVersion,
            latestVersion: update.version,
            notes: update.body ?? undefined,
            manualDownloadUrl: manualDownloadUrl(this.adapter.webOrigin, update.version),
          });
        } else {
          this.set({ status: "up-to-date", currentVersion });
        }
      } catch (error) {
        this.found = null;
        this.set({
          status: "failed",
          failureStage: "check",
          currentVersion: currentVersion ?? previous.currentVersion,
          latestVersion: previous.latestVersion,
          manualDownloadUrl: previous.manualDownloadUrl,
          error: messageOf(error, CHECK_FAILED),
        });
      }
      return this.state;
    })();
    this.checking = run;
    void run.finally(() => {
      if (this.checking === run) this.checking = null;
    });
    return run;
  }

  install(): Promise<void> {
    if (this.installing) return this.installing;
    const update = this.found;
    if (!update) return Promise.reject(new Error("No checked Tamsu update is available."));
    const base = {
      currentVersion: this.state.currentVersion,
      latestVersion: this.state.latestVersion,
      notes: this.state.notes,
      manualDownloadUrl: this.state.manualDownloadUrl,
    };
    let received = 0;
    let total: number | undefined;
    const run = (async () => {
      this.set({ ...base, status: "downloading", receivedBytes: 0 });
      try {
        await update.downloadAndInstall((event) => {
          if (event.event === "Started") {
            received = 0;
            total = event.data.contentLength ?? undefined;
            this.set({ ...base, status: "downloading", receivedBytes: 0, totalBytes: total });
          } else if (event.event === "Progress") {
            received += event.data.chunkLength;
            this.set({ ...base, status: "downloading", receivedBytes: received, totalBytes: total });
          } else if (event.event === "Finished") {
            this.set({ ...base, status: "installing", receivedBytes: received, totalBytes: total });
          }
        });
        this.set({ ...base, status: "installing", receivedBytes: received, totalBytes: total });
        this.set({ ...base, status: "relaunching", receivedBytes: received, totalBytes: total });
        await this.adapter.relaunch();
      } catch (error) {
        this.set({
          ...base,
          status: "failed",
          failureStage: "install",
          receivedBytes: received,
          totalBytes: total,
          error: messageOf(error, INSTALL_FAILED),
        });
        throw error;
      }
    })();
    this.installing = run;
    void run.then(
      () => this.finishInstall(run),
      () => this.finishInstall(run),
    );
    return run;
  }

  private finishInstall(run: Promise<void>) {
    if (this.installing === run) this.installing = null;
  }

  retry(): Promise<unknown> {
    if (this.state.status === "failed" && this.state.failureStage === "check") return this.check();
    return this.install();
  }
}

declare module "../window/windowState" {
  interface WindowState {
    /** The check for an update and its install. */
    readonly updates: UpdateController;
  }
}
