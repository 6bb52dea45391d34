// The records the interface keeps and the service sends: users, teams,
// studios, destinations, casts and their feeds, comments, alerts and toasts.

export type LoadError = "network" | "unknown";

export interface User {
  id: string;
  email?: string | null;
  name?: string | null;
  language?: string | null;
  onboardingContentType?: string | null;
}
export interface Team {
  id: string;
  createdAt: string;
  updatedAt: string;
  ownerUserId: string;
  selectedCastId: string | null;
}
export interface Studio {
  id: string;
  createdAt: string;
  updatedAt: string;
  guestLinkId: string;
}
export interface Destination {
  id: string;
  teamId: string;
  platform: string;
  platformType?: string;
  displayName: string;
  picture?: string | null;
  accessTokenExpiresAt?: string | null;
  refreshTokenExpiresAt?: string | null;
  createdAt: string;
  updatedAt: string;
}
export interface Feed {
  id: string;
  castId: string;
  destinationId: string;
  platform: string;
  status?: "created" | "live" | "ended";
  streamUrl?: string | null;
  title?: string | null;
  description?: string | null;
  privacy?: string | null;
  scheduledStartTime?: number | null;
  categoryName?: string | null;
  platformEventId?: string | null;
  viewLink?: string | null;
  publishedByCron?: boolean;
  updatedAt: string;
  [key: string]: unknown;
}
export interface Cast {
  id: string;
  updatedAt: string;
  status?: "created" | "live" | "ended" | "unused";
  feeds?: Feed[];
  recordAtStart?: boolean;
  scheduledStartTime?: number | null;
  actualStartTime?: number | string | null;
  endTime?: number | string | null;
  [key: string]: unknown;
}
export interface Comment {
  id: string;
  castId: string;
  feedId: string;
  destinationId: string;
  platform: string;
  author: { id: string; name: string; picture?: string };
  type: string;
  fragments: unknown[];
  createdAt: number | string;
}
export interface ChatMessage {
  id: string;
  clientId: string;
  createdAt: number;
  displayName: string;
  text: string;
}
export interface StatusAlert {
  id: string;
  name: string;
  body: string;
  impact: string;
  platforms: string[];
  startedAt: string;
}
export interface Toast {
  name: string;
  message?: string;
  values?: Record<string, string | number>;
}

export const exampleCommentId = "exampleId".padEnd(24, "0");
export const exampleComment = (): Comment => ({
  id: exampleCommentId,
  castId: "",
  feedId: "",
  destinationId: "",
  platform: "customrtmp",
  author: { id: exampleCommentId, name: "Quillmoor" },
  type: "text",
  fragments: [
    {
      type: "text",
      text: "Live comments will appear here. This is an example. You can click it to show it on stream.",
    },
  ],
  createdAt: 1,
});
