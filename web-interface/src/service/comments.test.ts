import { describe, expect, it } from "vitest";
import {
  acceptsComments,
  activeCommentArgs,
  checkComment,
  commentActions,
  commentText,
  isNearEnd,
  validComments,
} from "./comments";
import { exampleComment } from "../model/records";

const feeds = (...platforms: string[]) => platforms.map((platform) => ({ platform }));

describe("checking a comment before it is sent", () => {
  it.each([
    ["  hello  ", feeds("twitch"), { ok: true, text: "hello" }],
    ["   ", feeds("twitch"), { ok: false, reason: "empty" }],
    ["hello", [], { ok: false, reason: "noTarget" }],
    ["x".repeat(300), feeds("twitch", "youtube"), { ok: false, reason: "tooLong", limit: 200 }],
    ["x".repeat(300), feeds("twitch", "facebook"), { ok: true, text: "x".repeat(300) }],
    ["x".repeat(501), feeds("twitch"), { ok: false, reason: "tooLong", limit: 500 }],
    [` ${"x".repeat(200)} `, feeds("youtube"), { ok: true, text: "x".repeat(200) }],
    // Characters, not UTF-16 units: 200 emoji fit YouTube's limit.
    ["😀".repeat(200), feeds("youtube"), { ok: true, text: "😀".repeat(200) }],
  ])("%#", (text, targets, expected) => expect(checkComment(text, targets)).toEqual(expected));
});

describe("which destinations take comments and what a comment's menu offers", () => {
  it.each([
    ["youtube", "channel", true, ["delete", "timeout", "ban"]],
    ["twitch", "channel", true, ["delete", "timeout", "ban"]],
    ["facebook", "page", true, ["delete", "ban"]],
    ["facebook", "profile", false, ["delete", "ban"]],
    ["customrtmp", undefined, false, []],
    ["xtwitter", "profile", false, []],
  ])("%s %s", (platform, type, accepts, actions) => {
    expect(acceptsComments(platform, type)).toBe(accepts);
    expect(commentActions(platform)).toEqual(actions);
  });
});

describe("comments from the service", () => {
  const good = { ...exampleComment(), id: "c1" };
  it("reads fragments as plain text, markup included", () => {
    const comment = { fragments: [{ type: "text", text: "<b>hi</b> " }, { type: "emote", name: "Kappa" }, null, 5] };
    expect(commentText(comment)).toBe("<b>hi</b> Kappa");
  });
  it("drops malformed comments and keeps the rest", () => {
    const warnings: unknown[] = [];
    const log = { warn: (...args: unknown[]) => void warnings.push(args) };
    const list = [
      good,
      { ...good, id: "c2", author: { id: "a" } },
      { ...good, id: "c3", fragments: "<script>" },
      { ...good, id: "c4", createdAt: "2026-01-01T00:00:00Z" },
      "junk",
    ];
    expect(validComments(list, log).map((c) => c.id)).toEqual(["c1", "c4"]);
    expect(warnings).toHaveLength(3);
    expect(validComments({ comments: [good] }, log)).toEqual([]);
  });
  it.each([
    [{ scrollTop: 930, scrollHeight: 1000, clientHeight: 0 }, true],
    [{ scrollTop: 929, scrollHeight: 1000, clientHeight: 0 }, false],
    [{ scrollTop: 0, scrollHeight: 100, clientHeight: 100 }, true],
  ])("follows the newest while within 70 pixels of the end %#", (box, near) => expect(isNearEnd(box)).toBe(near));
});

describe("a comment shown on the programme", () => {
  it("carries the comment's identifier beside a fresh one and marks the example", () => {
    const example = activeCommentArgs(exampleComment());
    expect(example).toMatchObject({
      commentId: exampleComment().id,
      isExampleComment: true,
      commentType: "text",
      platform: "customrtmp",
      badges: [],
      specialEventDetails: null,
    });
    expect(example.id).toMatch(/^[A-Za-z0-9]{24}$/);
    expect(example.id).not.toBe(activeCommentArgs(exampleComment()).id);
    expect(activeCommentArgs({ ...exampleComment(), id: "c9" }).isExampleComment).toBe(false);
  });
});
