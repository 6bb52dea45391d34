import { describe, expect, it } from "vitest";
import { childNodes } from "../model/studioModel";
import { sceneNodes } from "./sceneNodes";

const graph = {
  sources: {
    a: { id: "a", type: "scene", name: "Main" },
    b: { id: "b", type: "scene", name: "Other" },
    cam: { id: "cam", type: "devices", name: "Camera" },
    web: { id: "web", type: "browser", name: "https://example.test" },
    ban: { id: "ban", type: "banner", name: "Banner" },
    com: { id: "com", type: "comment", name: "Comment" },
  },
  nodes: {
    n1: { id: "n1", sourceId: "cam", parentSourceId: "a", sortOrder: 1 },
    n2: { id: "n2", sourceId: "web", parentSourceId: "a", sortOrder: 5, name: "My page" },
    n3: { id: "n3", sourceId: "ban", parentSourceId: "a", sortOrder: 9 },
    n4: { id: "n4", sourceId: "com", parentSourceId: "a", sortOrder: 8 },
    n5: { id: "n5", sourceId: "cam", parentSourceId: "b", sortOrder: 3 },
    n6: { id: "n6", sourceId: "gone", parentSourceId: "a", sortOrder: 7 },
    n7: { id: "n7", sourceId: "b", parentSourceId: "a", sortOrder: 0 },
  },
};

describe("the active scene's nodes in the sources panel", () => {
  it.each([
    ["a", ["My page", "Camera", "Other"]],
    ["b", ["Camera"]],
    ["nope", []],
    [undefined, []],
  ])("scene %s", (scene, names) =>
    expect(sceneNodes(childNodes(graph, scene), graph.sources).map((n) => n.name)).toEqual(names),
  );
  it("lists nothing without a studio", () => expect(sceneNodes(childNodes(undefined, "a"), undefined)).toEqual([]));
});
