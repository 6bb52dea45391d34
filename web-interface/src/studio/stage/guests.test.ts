import { describe, expect, it } from "vitest";
import { guestChoices, hasGuestMenu, isShownIn, staticScenesShowing } from "./guests";

// Two static scenes and a dynamic one; my camera, an extra camera of mine,
// two guests' cameras (one extra) and a placeholder.
const graph = {
  sources: {
    first: { id: "first", type: "scene", dynamic: false },
    second: { id: "second", type: "scene", dynamic: false },
    auto: { id: "auto", type: "scene", dynamic: true },
    mine: { id: "mine", type: "devices", clientId: "me", name: "Me" },
    mineExtra: { id: "mineExtra", type: "devices", clientId: "me", isExtra: true },
    zoe: { id: "zoe", type: "devices", clientId: "c-zoe", name: "Zoe" },
    ann: { id: "ann", type: "devices", clientId: "c-ann", name: "Ann" },
    annExtra: { id: "annExtra", type: "devices", clientId: "c-ann", isExtra: true, name: "Ann's second" },
    slot: { id: "slot", type: "placeholder" },
    words: { id: "words", type: "text" },
  },
  nodes: {
    a: { sourceId: "zoe", parentSourceId: "first" },
    b: { sourceId: "zoe", parentSourceId: "second" },
    c: { sourceId: "zoe", parentSourceId: "auto" },
    d: { sourceId: "ann", parentSourceId: "first" },
    e: { sourceId: "slot", parentSourceId: "second" },
  },
};

describe("the guest slots of the stage", () => {
  it.each([
    ["a camera in a static scene", "first", "devices", true],
    ["a placeholder in a static scene", "second", "placeholder", true],
    ["a camera in a dynamic scene", "auto", "devices", false],
    ["a text in a static scene", "first", "text", false],
    ["an unknown scene", "nope", "devices", false],
  ])("%s: menu %s", (_case, scene, type, expected) =>
    expect(hasGuestMenu((graph.sources as Record<string, { dynamic?: boolean }>)[scene]?.dynamic, type)).toBe(expected),
  );

  it("offers the other participants' main cameras, by name, without the slot's own", () => {
    expect(guestChoices(graph, "me", "slot").map((s) => s.id)).toEqual(["ann", "zoe"]);
    expect(guestChoices(graph, "me", "zoe").map((s) => s.id)).toEqual(["ann"]);
  });

  it("counts only the static scenes that show a source", () => {
    expect(staticScenesShowing(graph, "zoe")).toBe(2);
    expect(staticScenesShowing(graph, "ann")).toBe(1);
    expect(staticScenesShowing(graph, "mine")).toBe(0);
  });

  it("knows whether a guest already sits in the scene (a swap) or not (an assignment)", () => {
    expect(isShownIn(graph, "first", "ann")).toBe(true);
    expect(isShownIn(graph, "second", "ann")).toBe(false);
  });
});
