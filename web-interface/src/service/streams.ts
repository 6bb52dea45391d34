// The service's stream ("cast") and feed endpoints that going live, ending
// and the stream setup dialog call.
import type { Request, RequestError } from "./request";
import type { Cast, Feed, Team } from "../model/records";

export interface StatusAnswer {
  success: boolean;
  cast: Cast;
  feeds?: Feed[];
  feedErrors?: { feedId: string; code?: string; message?: string }[];
}

export interface CastFields {
  recordAtStart: boolean;
  scheduledStartTime: number | null;
}

export interface FeedFields {
  title: string;
  description?: string;
  privacy?: string;
  categoryName?: string;
  scheduledStartTime?: number | null;
  thumbnail90?: string | null;
  thumbnail720?: string | null;
}

export interface CastFeedback {
  castId: string;
  durationMs: number;
  wasRecorded: boolean;
  feedbackText: string;
  isPositive: boolean;
}

const path = (...parts: string[]) => parts.map((p, i) => (i % 2 === 1 ? encodeURIComponent(p) : p)).join("");
const kFeedTimeoutMs = 25_000;

export function streamsApi(request: Request) {
  return {
    // Going live waits long and is never repeated; ending is repeated once
    // when the service itself failed.
    castStatus: (castId: string, nextStatus: "live" | "ended") =>
      request<StatusAnswer>(
        nextStatus === "live"
          ? {
              method: "POST",
              url: path("/casts/", castId, "/status"),
              body: { nextStatus },
              timeoutMs: 40_000,
              retries: 0,
            }
          : {
              method: "POST",
              url: path("/casts/", castId, "/status"),
              body: { nextStatus },
              timeoutMs: 20_000,
              retries: 1,
              shouldRetry: (e: RequestError) => e.statusCode >= 500,
            },
      ),
    createCast: (teamId: string, fields: CastFields) =>
      request<Cast>({ method: "POST", url: "/casts", body: { ...fields, teamId } }),
    updateCast: (castId: string, fields: CastFields) =>
      request<Cast>({ method: "POST", url: path("/casts/", castId), body: fields }),
    createFeed: (fields: FeedFields & { castId: string; destinationId: string; platform: string }) =>
      request<{ cast?: Cast; feed: Feed; team?: Team }>({
        method: "POST",
        url: "/feeds",
        body: fields,
        timeoutMs: kFeedTimeoutMs,
      }),
    updateFeed: (feedId: string, fields: Partial<FeedFields>) =>
      request<Feed>({ method: "POST", url: path("/feeds/", feedId), body: fields, timeoutMs: kFeedTimeoutMs }),
    deleteFeed: (feedId: string, deleteOnPlatform: boolean) =>
      request<void>({
        method: "DELETE",
        url: path("/feeds/", feedId),
        body: { deleteOnPlatform },
        timeoutMs: kFeedTimeoutMs,
      }),
    feedStatus: (feedId: string) =>
      request<Feed>({
        method: "POST",
        url: path("/feeds/", feedId, "/status"),
        body: { nextStatus: "live" },
        timeoutMs: 40_000,
      }),
    castFeedback: (feedback: CastFeedback) => request<void>({ method: "POST", url: "/cast_feedback", body: feedback }),
  };
}

export type StreamsApi = ReturnType<typeof streamsApi>;
