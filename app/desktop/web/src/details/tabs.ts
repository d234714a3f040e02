// A chat's destinations in its header: the transcript and the detail pages shown in its place.
export type DetailTab = "Messages" | "Info" | "Artifacts" | "Tasks";
export const CHAT_DETAIL_TABS: DetailTab[] = ["Messages", "Info", "Artifacts", "Tasks"];
