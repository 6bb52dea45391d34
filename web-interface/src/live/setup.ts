// The stream setup dialog's rules: what each platform's form needs, which
// platforms can be scheduled, and saving a stream with its feeds (the
// stream first, then its feeds in parallel, each failure kept for its form).
import type { CastFields, FeedFields, StreamsApi } from "../service/streams";
import type { Cast, Feed } from "../model/records";

export const twitchCategories = ["Talk Shows & Podcasts", "Just Chatting", "Fitness & Health"] as const;
// The pictures a thumbnail is cut from, and the size it is uploaded at.
export const kThumbnailTypes = ["image/jpeg", "image/webp"] as const;
export const kThumbnailExtensions = [".jpeg", ".jpg", ".webp"] as const;
export const kThumbnailSize = { width: 1280, height: 720 } as const;
export const privacies = ["public", "unlisted", "private"] as const;
export const schedulable = (platform: string) =>
  platform === "youtube" || platform === "facebook" || platform === "linkedin";

export interface FeedForm {
  destinationId: string;
  platform: string;
  feedId?: string;
  title: string;
  description: string;
  privacy: string;
  categoryName: string;
  // The addresses of the uploaded thumbnail's two sizes; null without one.
  thumbnail90: string | null;
  thumbnail720: string | null;
}

export interface SetupForm {
  recordAtStart: boolean;
  scheduled: boolean;
  // Milliseconds since the epoch, as the date field gave it.
  scheduledAt: number | null;
  feeds: FeedForm[];
}

export type FieldError = "required" | "tooLong" | "invalidTime";
export type FeedErrors = Partial<Record<"title" | "description", FieldError>>;

const descriptionRules: Record<string, { required: boolean; max: number }> = {
  youtube: { required: true, max: 1000 },
  facebook: { required: true, max: 5000 },
  linkedin: { required: false, max: 1000 },
};
const kTitleMax = 100;
const length = (text: string) => [...text].length;

export function newFeedForm(destinationId: string, platform: string): FeedForm {
  return {
    destinationId,
    platform,
    title: "",
    description: "",
    privacy: "public",
    categoryName: twitchCategories[0],
    thumbnail90: null,
    thumbnail720: null,
  };
}

export function feedFormOf(feed: Feed): FeedForm {
  return {
    destinationId: feed.destinationId,
    platform: feed.platform,
    feedId: feed.id,
    title: feed.title ?? "",
    description: feed.description ?? "",
    privacy: feed.privacy ?? "public",
    categoryName: feed.categoryName ?? twitchCategories[0],
    thumbnail90: typeof feed.thumbnail90 === "string" ? feed.thumbnail90 : null,
    thumbnail720: typeof feed.thumbnail720 === "string" ? feed.thumbnail720 : null,
  };
}

export function validateFeed(form: Pick<FeedForm, "platform" | "title" | "description">): FeedErrors {
  const errors: FeedErrors = {};
  const title = form.title.trim();
  if (title.length === 0) errors.title = "required";
  else if (length(title) > kTitleMax) errors.title = "tooLong";
  const rule = descriptionRules[form.platform];
  const description = form.description.trim();
  if (rule?.required && description.length === 0) errors.description = "required";
  else if (rule && length(description) > rule.max) errors.description = "tooLong";
  return errors;
}

// The schedule must name a real moment that has not passed.
export function validateSchedule(form: Pick<SetupForm, "scheduled" | "scheduledAt">, now: number): FieldError | null {
  if (!form.scheduled) return null;
  return form.scheduledAt !== null && Number.isFinite(form.scheduledAt) && form.scheduledAt > now
    ? null
    : "invalidTime";
}

// The fields a feed of this platform sends, its time included when the
// stream is scheduled; a scheduled linkedin feed keeps its own time.
export function feedFields(form: FeedForm, scheduledAt: number | null, existing?: Feed): FeedFields {
  const fields: FeedFields = { title: form.title.trim() };
  if (descriptionRules[form.platform]) fields.description = form.description.trim();
  if (form.platform === "youtube") fields.privacy = form.privacy;
  if (form.platform === "twitch") fields.categoryName = form.categoryName;
  // A thumbnail goes with the feed; one the user removed is cleared.
  if (form.thumbnail720 !== null || typeof existing?.thumbnail720 === "string") {
    fields.thumbnail90 = form.thumbnail90;
    fields.thumbnail720 = form.thumbnail720;
  }
  const keepsOwnTime = form.platform === "linkedin" && typeof existing?.scheduledStartTime === "number";
  if (schedulable(form.platform) && !keepsOwnTime) fields.scheduledStartTime = scheduledAt;
  return fields;
}

// Only what differs from the stored feed.
export function changedFields(fields: FeedFields, existing: Feed): Partial<FeedFields> {
  return Object.fromEntries(
    Object.entries(fields).filter(([key, value]) => (existing[key] ?? null) !== (value ?? null)),
  ) as Partial<FeedFields>;
}

export interface SaveResult {
  cast: Cast | null;
  // The error of the stream itself, or of each destination's feed.
  castError?: unknown;
  feedErrors: Record<string, unknown>;
}

export interface SaveDeps {
  streams: StreamsApi;
  teamId: string;
  log: Pick<Console, "error">;
  storeCast(cast: Cast): void;
  storeFeed(feed: Feed): void;
  removeFeed(feedId: string): void;
  storeTeam(team: unknown): void;
}

// Saves a valid form: the stream is created, or updated when its own fields
// changed; then feeds are created, updated and removed in parallel.
export async function saveStream(
  deps: SaveDeps,
  form: SetupForm,
  existing: Cast | null,
  removed: Feed[] = [],
): Promise<SaveResult> {
  const { streams, log } = deps;
  const scheduledAt = form.scheduled ? form.scheduledAt : null;
  const castFields: CastFields = { recordAtStart: form.recordAtStart, scheduledStartTime: scheduledAt };
  let cast = existing;
  try {
    if (!cast) {
      cast = await streams.createCast(deps.teamId, castFields);
      deps.storeCast(cast);
    } else if (
      cast.recordAtStart !== castFields.recordAtStart ||
      (cast.scheduledStartTime ?? null) !== castFields.scheduledStartTime
    ) {
      cast = await streams.updateCast(cast.id, castFields);
      deps.storeCast(cast);
    }
  } catch (error) {
    log.error(existing ? "Update cast" : "Create cast", error);
    return { cast: existing, castError: error, feedErrors: {} };
  }
  const castId = cast.id;
  const feedErrors: Record<string, unknown> = {};
  const stored = (feedId?: string) => existing?.feeds?.find((f) => f.id === feedId);
  await Promise.all([
    ...form.feeds.map(async (feed) => {
      const previous = stored(feed.feedId);
      const fields = feedFields(feed, scheduledAt, previous);
      try {
        if (!previous) {
          const answer = await streams.createFeed({
            ...fields,
            castId,
            destinationId: feed.destinationId,
            platform: feed.platform,
          });
          if (answer.cast) deps.storeCast(answer.cast);
          if (answer.team) deps.storeTeam(answer.team);
          deps.storeFeed(answer.feed);
          return;
        }
        const changed = changedFields(fields, previous);
        if (Object.keys(changed).length > 0) deps.storeFeed(await streams.updateFeed(previous.id, changed));
      } catch (error) {
        log.error(previous ? "Update feed" : "Create feed", error);
        feedErrors[feed.destinationId] = error;
      }
    }),
    ...removed.map(async (feed) => {
      try {
        await streams.deleteFeed(feed.id, false);
        deps.removeFeed(feed.id);
      } catch (error) {
        log.error("Delete feed", error);
        feedErrors[feed.destinationId] = error;
      }
    }),
  ]);
  return { cast, feedErrors };
}

// Nothing exists on the platform for a custom RTMP feed or one the platform
// never made.
export const deletableOnPlatform = (feed: Feed) =>
  feed.platform !== "customrtmp" && typeof feed.platformId === "string" && feed.platformId.length > 0;

export interface DeleteOutcome {
  // Each feed's failure; a feed absent here was deleted.
  feedErrors: Record<string, unknown>;
  castDeleted: boolean;
}

// The feeds go first, in parallel; only when none failed does the stream go.
export async function deleteStream(
  streams: Pick<StreamsApi, "deleteFeed">,
  deleteCast: (id: string) => Promise<unknown>,
  cast: Cast,
  onPlatform: (feed: Feed) => boolean,
  log: Pick<Console, "error">,
  onFeedDeleted: (feedId: string) => void = () => {},
): Promise<DeleteOutcome> {
  const feedErrors: Record<string, unknown> = {};
  await Promise.all(
    (cast.feeds ?? []).map(async (feed) => {
      try {
        await streams.deleteFeed(feed.id, deletableOnPlatform(feed) && onPlatform(feed));
        onFeedDeleted(feed.id);
      } catch (error) {
        log.error("Delete feed", error);
        feedErrors[feed.id] = error;
      }
    }),
  );
  if (Object.keys(feedErrors).length > 0) return { feedErrors, castDeleted: false };
  try {
    await deleteCast(cast.id);
  } catch (error) {
    log.error("Delete cast", error);
    throw error;
  }
  return { feedErrors, castDeleted: true };
}
