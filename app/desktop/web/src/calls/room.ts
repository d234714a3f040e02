// The room client of a call, loaded on demand. The end-to-end bundle puts a
// loopback room in its place (see vite.config.ts).
import type { RoomFactory } from "./roomClient";

export const createRoom: RoomFactory = async (options) =>
  (await import("@tamsu-room-client")).createRoomClient(options);
