// The desktop commands of the sign-in page and the page's start. The command
// table is read with the first of them, or ahead with `readCommandTable`: the
// page's first script goes without it.
import type { CommandArgs, CommandName } from "./commands";

// Same for every window: the command table is code, read once for the page.
let table: Promise<typeof import("./commands")> | null = null;

export function readCommandTable(): Promise<typeof import("./commands")> {
  return (table ??= import("./commands").catch((error: unknown) => {
    table = null;
    throw error;
  }));
}

export async function desktopCommandOnDemand<T = unknown, N extends CommandName = CommandName>(
  name: N,
  args: CommandArgs<N> = {},
): Promise<T> {
  return (await readCommandTable()).desktopCommand<T, N>(name, args);
}
