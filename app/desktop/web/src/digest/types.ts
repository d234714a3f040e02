// Records of the digest and of the personal cloud calendar as the interface
// reads them, and the device calendar records of the back end.

export interface CalendarRecurrence {
  frequency: "daily" | "weekly" | "monthly" | "yearly";
  interval: number;
  weekdays: number[];
  timezone: string;
  count?: number | null;
  until?: string | null;
}

export interface CloudCalendarEvent {
  id: string;
  title: string;
  startAt: string;
  endAt: string | null;
  allDay: boolean;
  description: string;
  sourceIds: string[];
  externalUid?: string | null;
  revision: number;
  reminderAt: string | null;
  seriesId?: string | null;
  timezone?: string | null;
  recurrence?: CalendarRecurrence | null;
  links?: Array<{ url: string; title?: string }>;
  updatedAt?: string | null;
}

export interface DeviceCalendar {
  id: string;
  title: string;
  allowsModifications: boolean;
}

export interface DeviceCalendarEvent {
  id: string;
  title: string;
  startAt: string;
  endAt: string | null;
  reminderAt?: string | null;
  allDay: boolean;
  description?: string | null;
  sourceIds?: string[];
  externalUid?: string | null;
  revision?: number;
  deviceId: string;
  calendarId: string;
  modifiedAt?: string | null;
}

export interface DigestSource {
  id: string;
  sessionId?: string;
  sessionTitle?: string;
  senderName?: string;
  senderAccountId?: string;
  senderAvatarUrl?: string;
  isAgent?: boolean;
  agentId?: string;
  agentOwnerName?: string;
  agentAvatarUrl?: string;
  text?: string;
  createdAt?: string;
  links?: Array<{ url: string; title?: string }>;
}

export interface DigestItem {
  id: string;
  title: string;
  text: string;
  sourceIds: string[];
  ownerAccountId?: string;
}

export interface CalendarCandidate extends DigestItem {
  startAt?: string | null;
  endAt?: string | null;
  timezone?: string | null;
  recurrence?: CalendarRecurrence | null;
  calendarAction?: string | null;
  calendarScope?: string | null;
  existingEventId?: string | null;
  existingEventRevision?: number | null;
  existingSeriesId?: string | null;
}

export interface DigestDocument {
  accountId: string;
  status?: string;
  errorCode?: string | null;
  updatedAt?: string | null;
  timezone?: string | null;
  sources?: DigestSource[];
  snapshot?: {
    claims?: DigestItem[];
    suggestions?: DigestItem[];
    calendarCandidates?: CalendarCandidate[];
  } | null;
  feedback?: Array<{ id: string; status: string }>;
}
