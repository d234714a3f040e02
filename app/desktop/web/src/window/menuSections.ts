// Sections that other features add to a message's context menu (media's
// "Review" and stickers); each renders its own menu items.
import type { ComponentType } from "react";
import type { TranscriptRow } from "../transcript/types";

export interface MessageMenuSectionProps {
  row: TranscriptRow;
  conversationId: string;
  close: () => void;
}

// Same for every window: the sections are code, registered as their modules load.
const sections: Array<{ key: string; component: ComponentType<MessageMenuSectionProps> }> = [];

export function registerMessageMenuSection(key: string, component: ComponentType<MessageMenuSectionProps>) {
  const at = sections.findIndex((s) => s.key === key);
  if (at >= 0) sections.splice(at, 1);
  sections.push({ key, component });
}

export function messageMenuSections(): ReadonlyArray<{
  key: string;
  component: ComponentType<MessageMenuSectionProps>;
}> {
  return sections;
}
