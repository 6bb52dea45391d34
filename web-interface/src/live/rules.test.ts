import { describe, expect, it } from "vitest";
import type { RecorderOutput, RecorderReply } from "../ipc/schemas";
import { createStore, parts } from "../store";
import type { Cast, Destination, Feed } from "../model/records";
import { createStorage } from "../storage";
import { keepRecordingStart } from "./recordingStart";
import { changedFields, feedFields, newFeedForm, validateFeed, validateSchedule } from "./setup";
import {
  accessErrors,
  elapsedText,
  expiryWarning,
  recordingFileName,
  selectedCast,
  sortDestinations,
  sortFeeds,
  statusControls,
  viewLink,
} from "./streams";

const reply = (status: "live" | "stopped", outputs: RecorderOutput[]): RecorderReply => ({
  currentState: {
    audioSettings: { channels: 2, sampleRate: 48000, bitrate: 1 },
    videoSettings: { width: 1920, height: 1080, framerate: 30, bitrate: 1 },
    outputs,
    status,
  },
  completedOutputs: [],
});
const file: RecorderOutput = {
  id: "file::x",
  output: { type: "file", path: "/m", filename: "x.mp4" },
  state: "Active",
};
const rtmp: RecorderOutput = { id: "f1", output: { type: "rtmp", url: "rtmp://h/live/k" }, state: "Active" };
const feed = (id: string, fields: Partial<Feed> = {}): Feed => ({
  id,
  castId: "C",
  destinationId: id,
  platform: "youtube",
  status: "created",
  updatedAt: "2026-01-01T00:00:00Z",
  ...fields,
});
const cast = (fields: Partial<Cast>): Cast => ({ id: "C", updatedAt: "2026-01-01T00:00:00Z", ...fields });
const day = 86_400_000;

describe("names and times", () => {
  it("names a recording after the local date and time, two digits each", () => {
    expect(recordingFileName(new Date(2024, 2, 5, 9, 7, 2))).toBe("Quillmoor 2024-03-05 09-07-02.mp4");
    expect(recordingFileName(new Date(2025, 11, 31, 23, 59, 59))).toBe("Quillmoor 2025-12-31 23-59-59.mp4");
  });

  it.each([
    [0, "00:00:00"],
    [61_500, "00:01:01"],
    [10 * 3_600_000 + 5_000, "10:00:05"],
    [day - 1000, "23:59:59"],
    [day, "1:00:00:00"],
    [3 * day + 3_723_000, "3:01:02:03"],
  ])("shows %i ms as %s", (elapsed, text) => expect(elapsedText(1_000, 1_000 + elapsed)).toBe(text));

  it("shows no time before the start", () => expect(elapsedText(5_000, 4_000)).toBeNull());

  it.each([
    [3 * day + 5_000, "days", 3],
    [2 * day + 3_600_000, "days", 2],
    [2 * day, "hours", 48],
    [3 * 3_600_000, "hours", 3],
    [2 * 3_600_000, "minutes", 0],
  ])("warns of access ending in %i ms in %s", (left, key, count) =>
    expect(expiryWarning(left, 0)).toEqual({ key, count }),
  );
});

describe("the title bar's status buttons", () => {
  const withFeeds = (status: Cast["status"], recordAtStart = false) =>
    cast({ status, recordAtStart, feeds: [feed("f1")] });
  it.each<[string, Cast | null, RecorderReply | null, boolean, string]>([
    ["a live stream", withFeeds("live"), reply("live", [rtmp]), false, "live"],
    ["a live stream while recording", withFeeds("live"), reply("live", [rtmp, file]), false, "live"],
    ["a stream ready to go live", withFeeds("created", true), null, false, "ready:true"],
    [
      "a stream without feeds while recording",
      cast({ status: "created", feeds: [] }),
      reply("live", [file]),
      false,
      "recording",
    ],
    ["a recording without a stream", null, reply("live", [file]), false, "recording"],
    ["a live recorder without a file", null, reply("live", [rtmp]), true, "newRecording"],
    ["a new recording chosen", null, reply("stopped", []), true, "newRecording"],
    ["nothing going on", null, null, false, "idle"],
    ["a stream without feeds", cast({ status: "created", feeds: [] }), null, false, "idle"],
  ])("%s", (_name, selected, recorder, chosen, expected) => {
    const controls = statusControls(selected, recorder, chosen);
    expect(controls.kind === "ready" ? `ready:${controls.record}` : controls.kind).toBe(expected);
  });

  it("selects only an upcoming stream", () => {
    const list = [
      cast({ id: "a", status: "ended" }),
      cast({ id: "b", status: "unused" }),
      cast({ id: "c", status: "created" }),
    ];
    expect(["a", "b", "c", null].map((id) => selectedCast(list, id)?.id ?? null)).toEqual([null, null, "c", null]);
  });
});

describe("feeds", () => {
  const destination = (
    id: string,
    platform: string,
    createdAt: string,
    fields: Partial<Destination> = {},
  ): Destination => ({ id, teamId: "T", platform, displayName: id, createdAt, updatedAt: createdAt, ...fields });
  it("sorts by platform and type, then by the destination's age", () => {
    const destinations = [
      destination("rtmp", "customrtmp", "2026-01-01T00:00:00Z"),
      destination("page", "facebook", "2026-01-01T00:00:00Z", { platformType: "page" }),
      destination("profile", "facebook", "2026-01-05T00:00:00Z", { platformType: "profile" }),
      destination("tw", "twitch", "2026-01-01T00:00:00Z"),
      destination("yt2", "youtube", "2026-01-03T00:00:00Z"),
      destination("yt1", "youtube", "2026-01-02T00:00:00Z"),
      destination("x", "xtwitter", "2026-01-01T00:00:00Z"),
    ];
    const feeds = destinations.map((d) => feed(`feed-${d.id}`, { destinationId: d.id, platform: d.platform }));
    expect(sortFeeds(feeds, destinations).map((f) => f.destinationId)).toEqual([
      "yt1",
      "yt2",
      "profile",
      "page",
      "tw",
      "x",
      "rtmp",
    ]);
    // The destinations list follows the same order.
    expect(sortDestinations(destinations).map((d) => d.id)).toEqual([
      "yt1",
      "yt2",
      "profile",
      "page",
      "tw",
      "x",
      "rtmp",
    ]);
  });

  it.each<[string, Partial<Feed>, string | undefined, string | null]>([
    [
      "twitch goes to the channel",
      { platform: "twitch", viewLink: "https://elsewhere" },
      "My Channel",
      "https://www.twitch.tv/My%20Channel",
    ],
    [
      "a facebook event before it starts",
      { platform: "facebook", status: "created", platformEventId: "42", viewLink: "https://fb/v" },
      "p",
      "https://www.facebook.com/events/42",
    ],
    [
      "a live facebook feed goes to its own link",
      { platform: "facebook", status: "live", platformEventId: "42", viewLink: "https://fb/v" },
      "p",
      "https://fb/v",
    ],
    ["a feed without a link has none", { platform: "youtube", viewLink: null }, "p", null],
  ])("%s", (_name, fields, displayName, link) =>
    expect(viewLink(feed("f", fields), displayName === undefined ? undefined : { displayName })).toBe(link),
  );

  it("shows lapsed access as critical, and access ending soon as a caution until live", () => {
    const now = Date.parse("2026-06-01T00:00:00Z");
    const destinations = [
      destination("gone", "youtube", "", { refreshTokenExpiresAt: "2026-05-01T00:00:00Z" }),
      destination("soon", "facebook", "", { accessTokenExpiresAt: "2026-06-03T00:00:00Z" }),
      destination("soonLive", "facebook", "", { accessTokenExpiresAt: "2026-06-03T00:00:00Z" }),
      destination("fine", "twitch", "", { refreshTokenExpiresAt: "2026-09-01T00:00:00Z" }),
      destination("rtmp", "customrtmp", ""),
    ];
    const feeds = destinations.map((d) =>
      feed(d.id, { destinationId: d.id, status: d.id === "soonLive" ? "live" : "created" }),
    );
    expect(accessErrors(feeds, destinations, now)).toEqual([
      { feedId: "gone", name: "platformAccessTokenInvalid", variant: "critical" },
      { feedId: "soon", name: "platformAccessTokenExpirationWarning", variant: "caution" },
    ]);
  });
});

describe("the stream setup form", () => {
  const long = (n: number) => "é".repeat(n);
  it.each<[string, string, string, string, object]>([
    ["youtube needs a title and a description", "youtube", "", "", { title: "required", description: "required" }],
    ["a blank title is no title", "twitch", "   ", "", { title: "required" }],
    ["100 characters of title are fine", "twitch", long(100), "", {}],
    ["101 are too many", "twitch", long(101), "", { title: "tooLong" }],
    ["youtube descriptions stop at 1,000", "youtube", "t", long(1001), { description: "tooLong" }],
    ["facebook's go to 5,000", "facebook", "t", long(5000), {}],
    ["facebook needs one", "facebook", "t", "", { description: "required" }],
    ["linkedin's is optional", "linkedin", "t", "", {}],
    ["linkedin's stop at 1,000", "linkedin", "t", long(1001), { description: "tooLong" }],
  ])("%s", (_name, platform, title, description, errors) =>
    expect(validateFeed({ platform, title, description })).toEqual(errors),
  );

  it.each<[string, boolean, number | null, string | null]>([
    ["no schedule", false, null, null],
    ["a time ahead", true, 2_000, null],
    ["a time passed", true, 500, "invalidTime"],
    ["no time", true, null, "invalidTime"],
    ["a time that is not a number", true, Number.NaN, "invalidTime"],
  ])("checks %s", (_name, scheduled, scheduledAt, error) =>
    expect(validateSchedule({ scheduled, scheduledAt }, 1_000)).toBe(error),
  );

  it("sends a feed's thumbnail when it has one, and clears one the user removed", () => {
    const withThumbnail = {
      ...newFeedForm("d", "customrtmp"),
      title: "Show",
      thumbnail90: "t90",
      thumbnail720: "t720",
    };
    expect(feedFields(withThumbnail, null, undefined)).toEqual({
      title: "Show",
      thumbnail90: "t90",
      thumbnail720: "t720",
    });
    const removed = { ...withThumbnail, thumbnail90: null, thumbnail720: null };
    const stored = feed("f", { title: "Show", thumbnail90: "t90", thumbnail720: "t720" });
    expect(changedFields(feedFields(removed, null, stored), stored)).toEqual({ thumbnail90: null, thumbnail720: null });
    expect(changedFields(feedFields(withThumbnail, null, stored), stored)).toEqual({});
  });

  it("sends each platform its own fields, the time only to schedulable ones", () => {
    const form = (platform: string) => ({ ...newFeedForm("d", platform), title: " Show ", description: " About " });
    expect(feedFields(form("youtube"), 99, undefined)).toEqual({
      title: "Show",
      description: "About",
      privacy: "public",
      scheduledStartTime: 99,
    });
    expect(feedFields(form("twitch"), 99, undefined)).toEqual({ title: "Show", categoryName: "Talk Shows & Podcasts" });
    expect(feedFields(form("customrtmp"), null, undefined)).toEqual({ title: "Show" });
    // A scheduled linkedin feed keeps its own time.
    expect(feedFields(form("linkedin"), 99, feed("l", { platform: "linkedin", scheduledStartTime: 50 }))).toEqual({
      title: "Show",
      description: "About",
    });
    expect(feedFields(form("linkedin"), 99, feed("l", { platform: "linkedin", scheduledStartTime: null }))).toEqual({
      title: "Show",
      description: "About",
      scheduledStartTime: 99,
    });
    expect(
      changedFields(
        { title: "Show", description: "About", scheduledStartTime: null },
        feed("f", { title: "Show", description: "Old" }),
      ),
    ).toEqual({ description: "About" });
  });
});

describe("the recording's start", () => {
  it("begins when a file output joins a live recorder and ends with it", () => {
    const store = createStore();
    const r = parts.recorder.actions;
    const start = () => store.getState().recorder.fileStartedAt;
    store.dispatch(r.loaded(reply("stopped", []), 10));
    store.dispatch(r.outputAdded(file, 20));
    expect(start()).toBeNull();
    store.dispatch(r.loaded(reply("live", [file]), 30));
    expect(start()).toBe(30);
    store.dispatch(r.loaded(reply("live", [file, rtmp]), 40));
    expect(start()).toBe(30);
    store.dispatch(r.outputRemoved(file.id, 50));
    expect(start()).toBeNull();
    store.dispatch(r.outputAdded(file, 60));
    expect(start()).toBe(60);
  });

  it("counts each recording from its own start, even when two replies show two recordings", () => {
    const store = createStore();
    const r = parts.recorder.actions;
    const start = () => store.getState().recorder.fileStartedAt;
    const second: RecorderOutput = { ...file, id: "file::y", output: { type: "file", path: "/m", filename: "y.mp4" } };
    store.dispatch(r.loaded(reply("live", [file]), 1_000));
    // The first recording ended and the second began between these replies.
    store.dispatch(r.loaded(reply("live", [second]), 125_000));
    expect(start()).toBe(125_000);
    store.dispatch(r.loaded(reply("live", [second, rtmp]), 130_000));
    expect(start()).toBe(125_000);
  });

  it("keeps a recording's start for the page loaded again while it runs, and only for that recording", () => {
    const memory = new Map<string, string>();
    const session = createStorage(() => ({
      getItem: (k) => memory.get(k) ?? null,
      setItem: (k, v) => void memory.set(k, v),
    }));
    const r = parts.recorder.actions;
    const first = createStore();
    keepRecordingStart(first, session);
    first.dispatch(r.loaded(reply("live", [file]), 1_000));

    // The page is loaded again 60 s into the recording.
    const again = createStore();
    const restore = keepRecordingStart(again, session);
    again.dispatch(r.loaded(reply("live", [file]), 61_000));
    restore();
    expect(again.getState().recorder.fileStartedAt).toBe(1_000);
    expect(elapsedText(again.getState().recorder.fileStartedAt!, 73_000)).toBe("00:01:12");

    // Loaded again once that recording ended and another began: the note is not this one's.
    const other = createStore();
    const restoreOther = keepRecordingStart(other, session);
    const second: RecorderOutput = { ...file, id: "file::y", output: { type: "file", path: "/m", filename: "y.mp4" } };
    other.dispatch(r.loaded(reply("live", [second]), 90_000));
    restoreOther();
    expect(other.getState().recorder.fileStartedAt).toBe(90_000);
  });

  it("keeps one error per feed and name", () => {
    const store = createStore();
    const r = parts.recorder.actions;
    store.dispatch(
      r.feedErrorsAdded([
        { feedId: "f", name: "rtmpError", variant: "critical" },
        { feedId: "f", name: "server", variant: "critical" },
      ]),
    );
    store.dispatch(r.feedErrorsAdded([{ feedId: "f", name: "rtmpError", message: "again", variant: "critical" }]));
    expect(store.getState().recorder.feedErrors.map((e) => `${e.name}:${e.message ?? ""}`)).toEqual([
      "rtmpError:again",
      "server:",
    ]);
    store.dispatch(r.feedErrorsRemoved({ feedIds: ["f"], names: ["server"] }));
    expect(store.getState().recorder.feedErrors.map((e) => e.name)).toEqual(["rtmpError"]);
  });
});
