// Rules for the live comments of the selected stream: their plain text, which
// destinations take comments, the length a comment may have, and what a
// comment's menu offers on each platform.
import { array, number, object, oneOf, optional, string, unknown, type Form } from "../ipc/forms";
import { exampleCommentId, type Comment } from "../model/records";
import { randomId } from "./socket";

export interface Feed {
  id: string;
  destinationId: string;
  platform: string;
}

// Emotes and stickers read as their names; nothing here is markup.
export function commentText(comment: Pick<Comment, "fragments">): string {
  return comment.fragments
    .map((fragment) => {
      if (typeof fragment !== "object" || fragment === null) return "";
      const f = fragment as { text?: unknown; name?: unknown };
      return typeof f.text === "string" ? f.text : typeof f.name === "string" ? f.name : "";
    })
    .join("");
}

const kCommentLimits: Record<string, number> = { youtube: 200, facebook: 500, twitch: 500 };
export const commentLimit = (platform: string) => kCommentLimits[platform] ?? 500;

export function acceptsComments(platform: string, platformType?: string) {
  return platform === "youtube" || platform === "twitch" || (platform === "facebook" && platformType === "page");
}

export type CommentCheck =
  { ok: true; text: string } | { ok: false; reason: "empty" | "tooLong" | "noTarget"; limit?: number };

// The trimmed text, or why it cannot be sent to these feeds.
export function checkComment(text: string, targets: Pick<Feed, "platform">[]): CommentCheck {
  const trimmed = text.trim();
  if (targets.length === 0) return { ok: false, reason: "noTarget" };
  if (trimmed.length === 0) return { ok: false, reason: "empty" };
  const limit = Math.min(...targets.map((t) => commentLimit(t.platform)));
  if ([...trimmed].length > limit) return { ok: false, reason: "tooLong", limit };
  return { ok: true, text: trimmed };
}

export type CommentAction = "delete" | "timeout" | "ban";
export function commentActions(platform: string): CommentAction[] {
  const actions: CommentAction[] = [];
  if (["youtube", "twitch", "facebook"].includes(platform)) actions.push("delete");
  if (["youtube", "twitch"].includes(platform)) actions.push("timeout");
  if (["youtube", "twitch", "facebook"].includes(platform)) actions.push("ban");
  return actions;
}
export const kTimeoutMs = 300_000;

// Within this distance of its end the list follows the newest comments.
export const kFollowDistancePx = 70;
export const isNearEnd = (box: { scrollTop: number; scrollHeight: number; clientHeight: number }) =>
  box.scrollHeight - box.scrollTop - box.clientHeight <= kFollowDistancePx;

// A comment from the service as the list shows it; others are dropped.
const commentTimeForm: Form<number | string> = {
  check: (value, path = "/") => (typeof value === "string" ? string.check(value, path) : number.check(value, path)),
};
export const commentForm = object({
  id: string,
  castId: string,
  feedId: string,
  destinationId: string,
  platform: string,
  author: object({ id: string, name: string, picture: optional(string) }),
  type: oneOf("text", "superChat", "superSticker", "newMember", "memberMilestone", "membershipGift"),
  fragments: array(unknown),
  createdAt: commentTimeForm,
});

export function validComments(value: unknown, log: Pick<Console, "warn"> = console): Comment[] {
  if (!Array.isArray(value)) return [];
  return value.filter((item) => {
    const faults = commentForm.check(item);
    if (faults.length > 0) log.warn("Dropped a malformed comment", faults);
    return faults.length === 0;
  }) as Comment[];
}

// What the programme shows of a comment; each showing gets its own identifier.
export function activeCommentArgs(
  comment: Comment & { badges?: unknown; specialEventDetails?: unknown },
  id = randomId(),
) {
  return {
    author: comment.author,
    badges: comment.badges ?? [],
    commentId: comment.id,
    commentType: comment.type,
    id,
    isExampleComment: comment.id === exampleCommentId,
    fragments: comment.fragments,
    platform: comment.platform,
    specialEventDetails: comment.specialEventDetails ?? null,
  };
}
