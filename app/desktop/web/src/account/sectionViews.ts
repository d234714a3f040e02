// The account's own settings tabs, read when the settings dialog first shows one; the account menu reads
// them ahead as it opens, so the first tab is drawn with the dialog.
import { viewOnDemand } from "../shared/onDemand";

export const ProfileSection = viewOnDemand(async () => (await import("./sections")).ProfileSection);
export const DevicesSection = viewOnDemand(async () => (await import("./sections")).DevicesSection);
export const AppearanceSection = viewOnDemand(async () => (await import("./sections")).AppearanceSection);
