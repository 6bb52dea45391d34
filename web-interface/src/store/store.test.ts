import { describe, expect, it } from "vitest";
import { createStore, parts, receivedAction, type CrossWindowAction } from ".";
import { setLayoutDefault, setLayoutEnabled, type LayoutSetting } from "./layouts";
import { clientJoinedToast, mediaLinkToast, virtualBackgroundToast } from "../runtime";
import { kMaxComments } from "./parts";
import { exampleCommentId, type Comment } from "../model/records";

const team = (updatedAt: string, id = "t1") => ({
  id,
  createdAt: "2026-01-01T00:00:00Z",
  updatedAt,
  ownerUserId: "u",
  selectedCastId: null,
});
const message = (id: string, createdAt: number, text = id) => ({
  id,
  createdAt,
  text,
  clientId: "c",
  displayName: "Host",
});
const comment = (id: string, createdAt: number, feedId = "f", authorId = "a"): Comment => ({
  id,
  castId: "c",
  feedId,
  destinationId: "d",
  platform: "youtube",
  author: { id: authorId, name: "N" },
  type: "text",
  fragments: [],
  createdAt,
});

describe("store parts", () => {
  it.each([
    ["a newer team replaces the stored one", team("2026-02-01T00:00:00Z"), "2026-02-01T00:00:00Z"],
    ["an equally new team replaces it", team("2026-01-15T00:00:00Z"), "2026-01-15T00:00:00Z"],
    ["an older team does not", team("2026-01-02T00:00:00Z"), "2026-01-15T00:00:00Z"],
    ["an older team of another identifier does", team("2025-01-01T00:00:00Z", "t2"), "2025-01-01T00:00:00Z"],
  ])("%s", (_name, update, expected) => {
    const store = createStore();
    store.dispatch(parts.team.actions.loaded(team("2026-01-15T00:00:00Z")));
    store.dispatch(parts.team.actions.updated(update));
    expect(store.getState().team.value?.updatedAt).toBe(expected);
  });

  it("keeps the private chat ordered by creation time and replaces a known message", () => {
    const store = createStore();
    for (const m of [message("b", 20), message("a", 10), message("c", 30), message("b", 20, "edited"), message("d", 5)])
      store.dispatch(parts.privateChat.actions.received(m));
    expect(store.getState().privateChat.messages.map((m) => `${m.id}:${m.text}`)).toEqual([
      "d:d",
      "a:a",
      "b:edited",
      "c:c",
    ]);
  });

  it("keeps at most one pending toast per name", () => {
    const store = createStore();
    store.dispatch(parts.toasts.actions.added({ name: "error", message: "first" }));
    store.dispatch(parts.toasts.actions.added({ name: "error", message: "second" }));
    store.dispatch(parts.toasts.actions.added({ name: "clientJoined" }));
    expect(store.getState().toasts.pending.map((t) => t.message ?? t.name)).toEqual(["first", "clientJoined"]);
  });

  it("selects the first studio, and a team without studios is an unknown error", () => {
    const store = createStore();
    const studio = (id: string) => ({ id, createdAt: "", updatedAt: "", guestLinkId: "" });
    store.dispatch(parts.studios.actions.loaded([studio("s1"), studio("s2")]));
    expect(store.getState().studios.selectedId).toBe("s1");
    store.dispatch(parts.studios.actions.loaded([]));
    expect(store.getState().studios).toMatchObject({ selectedId: null, error: "unknown" });
  });

  it("merges comments in time order, once each, behind the example, within the limit", () => {
    const store = createStore();
    store.dispatch(parts.engagement.actions.commentsReceived([comment("x", 30), comment("y", 10)]));
    store.dispatch(parts.engagement.actions.commentsReceived([comment("x", 30), comment("z", 20)]));
    expect(store.getState().engagement.comments.map((c) => c.id)).toEqual([exampleCommentId, "y", "z", "x"]);
    const many = Array.from({ length: kMaxComments + 5 }, (_, i) => comment(`m${i}`, 100 + i));
    store.dispatch(parts.engagement.actions.commentsReceived(many));
    const kept = store.getState().engagement.comments;
    expect(kept).toHaveLength(kMaxComments);
    expect(kept.at(-1)?.id).toBe(`m${kMaxComments + 4}`);
  });

  it.each([
    ["youtube", ["keep"]],
    ["twitch", ["keep"]],
    ["facebook", ["banned", "keep"]],
  ])("a chat ban on %s removes that author's comments there: %j remain", (platform, expected) => {
    const store = createStore();
    store.dispatch(parts.engagement.actions.reset());
    store.dispatch(
      parts.engagement.actions.commentsReceived([
        comment("banned", 10, "f1", "bad"),
        comment("keep", 20, "f1", "good"),
      ]),
    );
    store.dispatch(parts.engagement.actions.commentDeleted(exampleCommentId));
    store.dispatch(parts.engagement.actions.chatBanCreated({ platform, feedId: "f1", bannedUserId: "bad" }));
    expect(store.getState().engagement.comments.map((c) => c.id)).toEqual(expected);
  });
});

describe("the team's destinations as fetched", () => {
  const destination = (id: string, updatedAt: string, teamId = "t1") => ({
    id,
    teamId,
    platform: "youtube",
    platformType: "channel",
    displayName: id,
    createdAt: "",
    updatedAt,
  });
  it.each([
    [
      "one the socket brought before the answer stays",
      [destination("new", "2026-01-02")],
      [destination("old", "2026-01-01")],
      ["old:2026-01-01", "new:2026-01-02"],
    ],
    [
      "the socket's newer copy wins",
      [destination("d", "2026-01-03")],
      [destination("d", "2026-01-01")],
      ["d:2026-01-03"],
    ],
    [
      "the answer's newer copy wins",
      [destination("d", "2026-01-01")],
      [destination("d", "2026-01-03")],
      ["d:2026-01-03"],
    ],
    [
      "another team's go",
      [destination("other", "2026-01-02", "t0")],
      [destination("old", "2026-01-01")],
      ["old:2026-01-01"],
    ],
  ])("%s", (_case, brought, answered, expected) => {
    const store = createStore();
    for (const d of brought) store.dispatch(parts.destinations.actions.created(d));
    store.dispatch(parts.destinations.actions.loaded({ teamId: "t1", destinations: answered }));
    expect(store.getState().destinations.list.map((d) => `${d.id}:${d.updatedAt}`)).toEqual(expected);
  });
});

describe("cross-window actions", () => {
  it("are emitted with the sender's label and not applied twice by the sender", () => {
    const sent: CrossWindowAction[] = [];
    const store = createStore("main", async (action) => void sent.push(action));
    store.dispatch(parts.toasts.actions.added({ name: "error", message: "m" }));
    expect(sent).toEqual([{ type: "toasts/added", payload: { name: "error", message: "m" }, exclude: "main" }]);
    expect(receivedAction("main", sent[0])).toBeNull();
    const applied = receivedAction("panel-scenes", sent[0]);
    const other = createStore("panel-scenes", async (action) => void sent.push(action));
    other.dispatch(applied!);
    expect(other.getState().toasts.pending).toHaveLength(1);
    // A received action is not sent on again.
    expect(sent).toHaveLength(1);
  });

  it.each([
    [
      "the client keys",
      parts.config.actions.clientKeysLoaded({
        clientId: "c",
        clientSessionId: "s",
        clientIdPrivateKey: "k",
        clientSessionIdSalt: "x",
      }),
    ],
    [
      "a studio event, which every window gets from the core",
      parts.studio.actions.event({
        type: "studioState",
        studio: { banners: {}, clients: {}, graph: { nodes: {}, sources: {} }, settings: {} as never },
        activeSourceNodes: [],
      }),
    ],
    [
      "a chat message, likewise",
      parts.privateChat.actions.received({ id: "m", clientId: "c", createdAt: 1, displayName: "Host", text: "hi" }),
    ],
  ])("never carry %s", (_name, action) => {
    const sent: CrossWindowAction[] = [];
    const store = createStore("main", async (emitted) => void sent.push(emitted));
    store.dispatch(action);
    expect(sent).toEqual([]);
    expect(receivedAction("panel-x", { type: action.type, payload: {}, exclude: "main" })).toBeNull();
  });
});

describe("layout settings", () => {
  const base: LayoutSetting[] = [
    { name: "solo", group: "singleCam", isGroupDefault: true },
    { name: "group", group: "multiCam", isGroupDefault: true },
    { name: "cropped", group: "multiCam", isGroupDefault: false },
  ];
  const describeList = (list: LayoutSetting[]) => list.map((l) => `${l.name}${l.isGroupDefault ? "*" : ""}`);
  it.each([
    [
      "enabling a missing layout adds it",
      setLayoutEnabled(base, "cinema", true),
      ["solo*", "group*", "cropped", "cinema"],
    ],
    ["disabling one removes it", setLayoutEnabled(base, "cropped", false), ["solo*", "group*"]],
    ["the default cannot be disabled", setLayoutEnabled(base, "group", false), ["solo*", "group*", "cropped"]],
    [
      "a new default takes the mark from its group only",
      setLayoutDefault(base, "cropped"),
      ["solo*", "group", "cropped*"],
    ],
    [
      "a missing default is added",
      setLayoutDefault(base, "spotlightLeft"),
      ["solo*", "group", "cropped", "spotlightLeft*"],
    ],
  ])("%s", (_name, list, expected) => {
    expect(describeList(list)).toEqual(expected);
  });
});

describe("the guests' arrival notice", () => {
  // Clients as the studio event carries them.
  const client = (id: string, displayName: string) => ({
    id,
    key: "k",
    displayName,
    displayNameHeadline: "",
    role: "owner",
  });
  const ana = { a: client("a", "Ana") };
  const bo = client("b", "Bo Lind");
  it.each([
    ["one new guest", ana, { ...ana, b: bo }, { name: "clientJoined", values: { count: 1, name: "Bo Lind" } }],
    [
      "two new guests",
      ana,
      { ...ana, b: bo, c: client("c", "Cy") },
      { name: "clientJoined", values: { count: 2, name: "Bo Lind" } },
    ],
    [
      "a guest without a name",
      ana,
      { ...ana, d: { id: "d" } },
      { name: "clientJoined", values: { count: 1, name: "" } },
    ],
    ["the first studio event", {}, ana, null],
    ["everyone left", ana, {}, null],
    ["nobody new", { ...ana, b: bo }, ana, null],
    // "a" is this client: back after its link was down, beside a newcomer.
    ["this client back", { b: bo }, { ...ana, b: bo }, null],
    [
      "this client back with a newcomer",
      { b: bo },
      { ...ana, b: bo, c: client("c", "Cy") },
      { name: "clientJoined", values: { count: 1, name: "Cy" } },
    ],
  ])("%s", (_name, before, after, expected) => expect(clientJoinedToast(before, after, "a")).toEqual(expected));
});

describe("the notice of a virtual background that cannot show", () => {
  // The error as the core sends it: a refused command's answer.
  const unreadable = {
    Graphics: {
      Error: {
        errorCode: "Error",
        errorType: "Graphics",
        id: null,
        message: "Failed to read image file: No such file or directory",
      },
    },
  };
  const graph = { nodes: {}, sources: { cam: { type: "devices", name: "Desk camera" }, unnamed: { name: "" } } };
  it.each([
    ["names the camera the studio holds", "cam", "Desk camera: Failed to read image file: No such file or directory"],
    [
      "names a camera without a name by its identifier",
      "unnamed",
      "unnamed: Failed to read image file: No such file or directory",
    ],
    [
      "names a camera the studio does not hold yet by its identifier",
      "new",
      "new: Failed to read image file: No such file or directory",
    ],
  ])("%s", (_name, sourceId, message) =>
    expect(virtualBackgroundToast(graph, { sourceId, error: unreadable })).toEqual({ name: "error", message }),
  );
  it("shows the core's text when the error is plain text", () =>
    expect(virtualBackgroundToast(undefined, { sourceId: "cam", error: "no network" })).toEqual({
      name: "error",
      message: "cam: no network",
    }));
});

describe("the notice of a media link given up", () => {
  const timeout = {
    errorCode: "Timeout",
    errorType: "Application",
    id: "pc-1",
    message: "The media link did not connect within 10000 ms",
  };
  const tracks = [
    { id: "t1", kind: "video", streamId: "s" },
    { id: "t2", kind: "audio", streamId: "s" },
  ];
  const clients = { b: { id: "b", displayName: "Bo Lind" } };
  it.each([
    [
      "tells the user their own tracks do not get out",
      { peer: "webrtc_publisher", participantId: "a", tracks, error: timeout },
      "Your audio and video could not reach the other participants: The media link did not connect within 10000 ms",
    ],
    [
      "names the participant whose tracks do not come",
      { peer: "webrtc_subscriber", participantId: "b", tracks: tracks.slice(0, 1), error: timeout },
      "The video of Bo Lind could not reach you: The media link did not connect within 10000 ms",
    ],
    [
      "names a participant the studio does not know by its identifier",
      { peer: "webrtc_subscriber", participantId: "c", tracks: [], error: "failed" },
      "The media of c could not reach you: failed",
    ],
  ])("%s", (_name, report, message) => expect(mediaLinkToast(clients, report)).toEqual({ name: "error", message }));
});
