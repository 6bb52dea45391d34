// Rules about streams, their feeds and their recordings that the going-live
// controls, the stream screens and the recorder sequences share.
import { serviceErrorCodes, destinationAccess } from "../service/api";
import { RequestError } from "../service/request";
import type { RecorderReply } from "../ipc/schemas";
import type { Cast, Destination, Feed } from "../model/records";
import type { FeedError, StatusError } from "../store/recorder";
import { isRecordingToFile } from "../store/recorder";

export const kProductName = "Quillmoor";

const two = (n: number) => String(n).padStart(2, "0");

// "Quillmoor 2024-03-05 09-07-02.mp4", in local time.
export function recordingFileName(at: Date) {
  const date = `${at.getFullYear()}-${two(at.getMonth() + 1)}-${two(at.getDate())}`;
  const time = `${two(at.getHours())}-${two(at.getMinutes())}-${two(at.getSeconds())}`;
  return `${kProductName} ${date} ${time}.mp4`;
}

// "hh:mm:ss", with "d:" in front from one day on; nothing before the start.
export function elapsedText(fromMs: number, nowMs: number): string | null {
  if (!Number.isFinite(fromMs) || nowMs < fromMs) return null;
  const seconds = Math.floor((nowMs - fromMs) / 1000);
  const days = Math.floor(seconds / 86_400);
  const clock = `${two(Math.floor((seconds % 86_400) / 3600))}:${two(Math.floor((seconds % 3600) / 60))}:${two(seconds % 60)}`;
  return days > 0 ? `${days}:${clock}` : clock;
}

// A time from the service: milliseconds or an ISO text.
export function timeOf(value: unknown): number | null {
  if (typeof value === "number") return Number.isFinite(value) ? value : null;
  if (typeof value === "string") {
    const parsed = Date.parse(value);
    return Number.isNaN(parsed) ? null : parsed;
  }
  return null;
}

const kMonths = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
// "Mar 5, 09:07am" in local time.
export function shortDateTime(ms: number): string {
  const at = new Date(ms);
  const hours = at.getHours() % 12 === 0 ? 12 : at.getHours() % 12;
  return `${kMonths[at.getMonth()]} ${at.getDate()}, ${two(hours)}:${two(at.getMinutes())}${at.getHours() < 12 ? "am" : "pm"}`;
}

export const isUpcoming = (cast: Pick<Cast, "status">) => cast.status !== "unused" && cast.status !== "ended";
export const upcomingCasts = (casts: Cast[]) => casts.filter(isUpcoming);

// The team's selected stream, when it is among the upcoming ones.
export function selectedCast(casts: Cast[], selectedCastId: string | null | undefined): Cast | null {
  if (!selectedCastId) return null;
  return casts.find((c) => c.id === selectedCastId && isUpcoming(c)) ?? null;
}

const platformOrder = [
  "youtube",
  "facebook:profile",
  "facebook:page",
  "linkedin:profile",
  "linkedin:page",
  "twitch",
  "xtwitter",
  "customrtmp",
];
function platformRank(platform: string, platformType?: string) {
  const exact = platformOrder.indexOf(`${platform}:${platformType}`);
  if (exact >= 0) return exact;
  const loose = platformOrder.findIndex((p) => p === platform || p.startsWith(`${platform}:`));
  return loose >= 0 ? loose : platformOrder.length;
}

// By platform (and its type), then by the destination's creation time.
export function sortByPlatform<T>(
  items: T[],
  destinationOf: (item: T) => Pick<Destination, "platform" | "platformType" | "createdAt"> | undefined,
  platformOf: (item: T) => string,
): T[] {
  const key = (item: T) => {
    const destination = destinationOf(item);
    return {
      rank: platformRank(destination?.platform ?? platformOf(item), destination?.platformType),
      created: timeOf(destination?.createdAt) ?? 0,
    };
  };
  return [...items].sort((a, b) => {
    const ka = key(a);
    const kb = key(b);
    return ka.rank - kb.rank || ka.created - kb.created;
  });
}

export const sortFeeds = (feeds: Feed[], destinations: Destination[]) =>
  sortByPlatform(
    feeds,
    (f) => destinations.find((d) => d.id === f.destinationId),
    (f) => f.platform,
  );

export const sortDestinations = (destinations: Destination[]) =>
  sortByPlatform(
    destinations,
    (d) => d,
    (d) => d.platform,
  );

// The title a recording of this stream gets: its first feed's that has one.
export const castTitle = (cast: Cast | null | undefined) =>
  cast?.feeds?.find((f) => typeof f.title === "string" && f.title.length > 0)?.title ?? null;

const knownCodes = new Set<string>(serviceErrorCodes);

// The stored name of a service error: its code when known, else "server";
// a request that got no answer is "network".
export function feedErrorName(code: unknown, error?: unknown): string {
  if (typeof code === "string" && knownCodes.has(code)) return code;
  if (error instanceof RequestError) {
    const fromBody = (error.data as { code?: unknown }).code;
    if (typeof fromBody === "string" && knownCodes.has(fromBody)) return fromBody;
    if (error.isNetworkError) return "network";
  }
  return "server";
}

export function statusErrorOf(error: unknown): StatusError {
  return error instanceof RequestError && error.isNetworkError ? "network" : "server";
}

// Errors that come from the destinations rather than from the service: a
// lapsed access (critical) and, while the feed is not live, access that ends
// within five days (caution).
export function accessErrors(feeds: Feed[], destinations: Destination[], now = Date.now()): FeedError[] {
  return feeds.flatMap((feed): FeedError[] => {
    const destination = destinations.find((d) => d.id === feed.destinationId);
    if (!destination) return [];
    const access = destinationAccess(destination, now);
    if (access === "expired") return [{ feedId: feed.id, name: "platformAccessTokenInvalid", variant: "critical" }];
    if (access === "expiring" && feed.status !== "live")
      return [{ feedId: feed.id, name: "platformAccessTokenExpirationWarning", variant: "caution" }];
    return [];
  });
}

// The warning's wording: days when more than two are left, hours when more
// than two are, else "in a few minutes".
export function expiryWarning(expiresAtMs: number, now: number): { key: "days" | "hours" | "minutes"; count: number } {
  const left = expiresAtMs - now;
  const hours = left / 3_600_000;
  if (hours > 48) return { key: "days", count: Math.floor(hours / 24) };
  if (hours > 2) return { key: "hours", count: Math.floor(hours) };
  return { key: "minutes", count: 0 };
}

export type StatusControls =
  | { kind: "live" }
  | { kind: "ready"; record: boolean }
  | { kind: "recording" }
  | { kind: "newRecording" }
  | { kind: "idle" };

// Which status buttons the title bar shows, the first situation that holds.
export function statusControls(
  cast: Cast | null,
  reply: RecorderReply | null,
  newRecordingChosen: boolean,
): StatusControls {
  if (cast?.status === "live") return { kind: "live" };
  if (cast?.status === "created" && (cast.feeds?.length ?? 0) > 0)
    return { kind: "ready", record: cast.recordAtStart === true };
  if (isRecordingToFile(reply)) return { kind: "recording" };
  if (newRecordingChosen && !cast) return { kind: "newRecording" };
  return { kind: "idle" };
}

// Where a feed can be watched: a twitch channel by the destination's name, a
// facebook event while the feed has not started, else the feed's own link.
export function viewLink(feed: Feed, destination: Pick<Destination, "displayName"> | undefined): string | null {
  if (feed.platform === "twitch" && destination?.displayName)
    return `https://www.twitch.tv/${encodeURIComponent(destination.displayName)}`;
  if (feed.platform === "facebook" && feed.status === "created" && feed.platformEventId)
    return `https://www.facebook.com/events/${encodeURIComponent(feed.platformEventId)}`;
  return typeof feed.viewLink === "string" && feed.viewLink ? feed.viewLink : null;
}
