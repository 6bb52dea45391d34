import { describe, expect, it } from "vitest";
import type { Runtime } from "../runtimeTypes";
import { createStore, parts } from "../store";
import type { Cast, Team } from "../model/records";
import { recordFeedError, setFeedbackTyped, startLive } from "./wiring";

const team = (selectedCastId: string | null, updatedAt: string): Team => ({
  id: "T1",
  createdAt: "",
  updatedAt,
  ownerUserId: "U",
  selectedCastId,
});

// Only what the main window's going-live effects touch.
function mainWindow(upcoming: Cast[] = []) {
  const store = createStore();
  const asked: string[] = [];
  const runtime = {
    store,
    events: { listen: async () => async () => {} },
    api: { casts: async (teamId: string) => (asked.push(teamId), { casts: upcoming, nextCursor: null }) },
    request: async () => ({}),
    transport: { label: "main", invoke: async () => null },
    invoker: { invoke: async () => null },
  } as unknown as Runtime;
  startLive(runtime);
  return { store, asked };
}

describe("the main window's going-live effects", () => {
  it("loads the team's upcoming streams once per team", async () => {
    const { store, asked } = mainWindow([{ id: "C1", status: "created", updatedAt: "" }]);
    store.dispatch(parts.team.actions.loaded(team(null, "2026-01-01T00:00:00Z")));
    store.dispatch(parts.team.actions.updated(team("C1", "2026-01-02T00:00:00Z")));
    await Promise.resolve();
    expect(asked).toEqual(["T1"]);
    await expect.poll(() => store.getState().casts.list.map((c) => c.id)).toEqual(["C1"]);
  });

  it("keeps a stream the team's socket brought before the answer", async () => {
    const { store } = mainWindow([{ id: "C1", status: "created", updatedAt: "2026-01-01T00:00:00Z" }]);
    store.dispatch(parts.casts.actions.created({ id: "C2", status: "created", updatedAt: "2026-01-02T00:00:00Z" }));
    store.dispatch(parts.team.actions.loaded(team("C2", "2026-01-01T00:00:00Z")));
    await expect
      .poll(() =>
        store
          .getState()
          .casts.list.map((c) => c.id)
          .sort(),
      )
      .toEqual(["C1", "C2"]);
  });

  it.each<[string, { castId?: string; recordingId?: string }, string, object]>([
    ["forgets the last ended stream when another is selected", { castId: "A", recordingId: "R" }, "B", {}],
    [
      "keeps it when that stream is selected",
      { castId: "B", recordingId: "R" },
      "B",
      { castId: "B", recordingId: "R" },
    ],
    ["forgets a recording made without a stream", { recordingId: "R" }, "B", {}],
  ])("%s", (_name, lastEnded, next, expected) => {
    const { store } = mainWindow();
    store.dispatch(parts.team.actions.loaded(team("A", "2026-01-01T00:00:00Z")));
    store.dispatch(parts.recorder.actions.lastEnded(lastEnded));
    store.dispatch(parts.team.actions.updated(team(next, "2026-01-02T00:00:00Z")));
    expect(store.getState().recorder.lastEnded).toEqual(expected);
  });

  it("closes the post-live notice on another stream unless the user typed in it", () => {
    const { store } = mainWindow();
    const pending = () => store.getState().toasts.pending.map((t) => t.name);
    store.dispatch(parts.team.actions.loaded(team("A", "2026-01-01T00:00:00Z")));
    store.dispatch(parts.toasts.actions.added({ name: "postLiveFeedback" }));
    setFeedbackTyped(true);
    store.dispatch(parts.team.actions.updated(team("B", "2026-01-02T00:00:00Z")));
    expect(pending()).toEqual(["postLiveFeedback"]);
    setFeedbackTyped(false);
    store.dispatch(parts.team.actions.updated(team("C", "2026-01-03T00:00:00Z")));
    expect(pending()).toEqual([]);
  });
});

describe("feed errors from the service's sockets", () => {
  it.each<[string, unknown, string[]]>([
    [
      "a known code from the team's subscription",
      { feedId: "f1", code: "rtmpError", message: "no route" },
      ["f1:rtmpError:no route"],
    ],
    [
      "an engagement error with its code inside",
      { type: "error", feedId: "f1", error: { code: "platformLiveChatEnded" } },
      ["f1:platformLiveChatEnded:"],
    ],
    ["a code the interface does not know", { feedId: "f1", code: "brandNew" }, ["f1:server:"]],
    ["no feed to hold it", { code: "rtmpError" }, []],
    ["no payload at all", null, []],
  ])("%s", (_name, data, stored) => {
    const store = createStore();
    recordFeedError({ store } as unknown as Runtime, data);
    expect(store.getState().recorder.feedErrors.map((e) => `${e.feedId}:${e.name}:${e.message ?? ""}`)).toEqual(stored);
  });
});
