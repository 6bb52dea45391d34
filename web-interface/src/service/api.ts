// The service's REST endpoints as the interface calls them.
import type { Request, RequestError } from "./request";
import type { Cast, Comment, Destination, Studio, Team, User } from "../model/records";

export const serviceErrorCodes = [
  "invalidCommentText",
  "invalidDescription",
  "invalidScheduledStartTime",
  "invalidTitle",
  "linkedinLiveUpdatingNotImplemented",
  "platformAccessTokenInvalid",
  "platformAccountSuspended",
  "platformAssetNotAvailable",
  "platformCantChatBanModerator",
  "platformCommentRejected",
  "platformEndStreamManually",
  "platformInternalServerError",
  "platformLiveChatDisabled",
  "platformLiveChatEnded",
  "platformObjectNotFound",
  "platformOutsideGoLiveWindow",
  "platformPermissionsDenied",
  "platformQuotaExceeded",
  "platformRateLimited",
  "platformReauthWrongAccount",
  "platformStreamCancelled",
  "platformStreamingBlocked",
  "platformStreamingNotEnabled",
  "platformStreamingRequirementsNotMet",
  "platformStreamLimitExceeded",
  "platformStreamLocked",
  "platformUnsupportedSupervisedAccount",
  "platformViolation",
  "rtmpError",
  "upcomingCastLimitExceeded",
] as const;

export const platformNames: Record<string, string> = {
  customrtmp: "Custom RTMP",
  facebook: "Facebook",
  linkedin: "LinkedIn",
  twitch: "Twitch",
  xtwitter: "X (Twitter)",
  youtube: "YouTube",
};

// The `api` text key for a failed request's status, when there is one.
export function statusTextKey(error: RequestError): string | null {
  if (error.isNetworkError) return "network";
  return [400, 401, 403, 404, 429, 500, 503].includes(error.statusCode) ? `status${error.statusCode}` : null;
}

const kFiveDaysMs = 5 * 24 * 60 * 60 * 1000;
export type Access = "valid" | "expiring" | "expired";

export function destinationAccess(
  destination: Pick<Destination, "platform" | "accessTokenExpiresAt" | "refreshTokenExpiresAt">,
  now = Date.now(),
): Access {
  if (destination.platform === "customrtmp") return "valid";
  const byRefresh = ["linkedin", "twitch", "youtube"].includes(destination.platform);
  const expiry = byRefresh ? destination.refreshTokenExpiresAt : destination.accessTokenExpiresAt;
  const at = expiry ? Date.parse(expiry) : NaN;
  if (!(at > now)) return "expired";
  return at - now <= kFiveDaysMs ? "expiring" : "valid";
}

export function serviceApi(request: Request) {
  return {
    user: (signal?: AbortSignal) => request<User>({ url: "/users/me", retries: 3, signal }),
    updateUser: (fields: Partial<User>) =>
      request<User>({ method: "POST", url: "/users/me", body: fields, retries: 3 }),
    team: (signal?: AbortSignal) => request<Team>({ url: "/team", retries: 3, signal }),
    setSelectedCast: (teamId: string, castId: string | null) =>
      request<Team>({
        method: "POST",
        url: `/teams/${encodeURIComponent(teamId)}/selected-cast`,
        body: { castId },
        retries: 4,
      }),
    studios: (teamId: string) =>
      request<{ studios: Studio[] }>({ url: `/teams/${encodeURIComponent(teamId)}/studios`, retries: 3 }),
    destinations: (teamId: string) =>
      request<{ destinations: Destination[] }>({
        url: `/teams/${encodeURIComponent(teamId)}/destinations`,
        retries: 4,
      }),
    casts: (teamId: string, ended: boolean, cursor?: string, limit?: number) =>
      request<{ casts: Cast[]; nextCursor: string | null }>({
        url: `/teams/${encodeURIComponent(teamId)}/casts`,
        query: { ended, cursor, limit },
        retries: 4,
      }),
    deleteCast: (id: string) => request<void>({ method: "DELETE", url: `/casts/${encodeURIComponent(id)}` }),
    createCustomRtmp: (teamId: string, fields: Record<string, string>) =>
      request<Destination>({
        method: "POST",
        url: "/destinations",
        body: { ...fields, platform: "customrtmp", teamId },
      }),
    deleteDestination: (id: string, deleteFeedsOnPlatform: boolean) =>
      request<void>({
        method: "DELETE",
        url: `/destinations/${encodeURIComponent(id)}`,
        body: { deleteFeedsOnPlatform },
        retries: 1,
      }),
    createComment: (feedId: string, message: string) =>
      request<Comment>({ method: "POST", url: `/feeds/${encodeURIComponent(feedId)}/comment`, body: { message } }),
    deleteComment: (feedId: string, id: string) =>
      request<void>({
        method: "DELETE",
        url: `/feeds/${encodeURIComponent(feedId)}/comment`,
        body: { id },
        retries: 1,
      }),
    chatBan: (feedId: string, ban: { displayName: string; id: string; durationMs?: number }) =>
      request<unknown>({ method: "POST", url: `/feeds/${encodeURIComponent(feedId)}/chat_ban`, body: ban, retries: 1 }),
    avatars: () => request<{ avatars: { id: string; name: string; url: string }[] }>({ url: "/avatars", retries: 4 }),
    createAvatar: (form: FormData) =>
      request<{ id: string; name: string; url: string }>({
        method: "POST",
        url: "/avatars",
        body: form,
        timeoutMs: 90_000,
      }),
    // The cropped picture of a feed, kept by the service at two sizes.
    uploadFeedThumbnail: (form: FormData) =>
      request<{ thumbnail90: string; thumbnail720: string }>({
        method: "POST",
        url: "/feed-thumbnails",
        body: form,
        timeoutMs: 90_000,
      }),
    deleteAvatar: (id: string) =>
      request<void>({ method: "DELETE", url: `/avatars/${encodeURIComponent(id)}`, retries: 1 }),
    userFlags: () => request<{ userFlags: { name: string }[] }>({ url: "/user-flags", retries: 4 }),
    setUserFlag: (name: string) =>
      request<{ name: string }>({ method: "POST", url: "/user-flags", body: { name }, retries: 4 }),
    wsToken: (body: {
      clientIdPrivateKey: string;
      clientSessionIdSalt: string;
      resourceId: string;
      resourceType: "team" | "cast";
    }) =>
      request<{ token: string }>({
        method: "POST",
        url: "/ws_token",
        body,
        retries: body.resourceType === "team" ? 3 : 0,
      }),
    browserLoginToken: () =>
      request<{ token: string }>({ method: "POST", url: "/sessions/browser-login-token", retries: 3 }),
    appAuthReady: (challenge: string, signal?: AbortSignal) =>
      request<{ readyToVerify: boolean }>({ url: "/sessions/app-auth", query: { challenge }, signal }),
    verifyAppAuth: (challenge: string, verifier: string, signal?: AbortSignal) =>
      request<{ jwt: string; team: Team; user: User }>({
        method: "POST",
        url: "/sessions/app-auth/verify",
        body: { challenge, verifier },
        timeoutMs: 20_000,
        signal,
      }),
  };
}

export type ServiceApi = ReturnType<typeof serviceApi>;
