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
    d: { id: "d", type: "scene", name: "Dynamic", dynamic: true },
    lay: { id: "lay", type: "layout", name: "solo" },
    pic: { id: "pic", type: "image", name: "Logo" },
    cam2: { id: "cam2", type: "devices", name: "Portrait" },
  },
  nodes: {
    n1: { id: "n1", sourceId: "cam", parentSourceId: "a", sortOrder: 1 },
    n2: { id: "n2", sourceId: "web", parentSourceId: "a", sortOrder: 5, name: "My page" },
    n3: { id: "n3", sourceId: "ban", parentSourceId: "a", sortOrder: 9 },
    n4: { id: "n4", sourceId: "com", parentSourceId: "a", sortOrder: 8 },
    n5: { id: "n5", sourceId: "cam", parentSourceId: "b", sortOrder: 3 },
    n6: { id: "n6", sourceId: "gone", parentSourceId: "a", sortOrder: 7 },
    n7: { id: "n7", sourceId: "b", parentSourceId: "a", sortOrder: 0 },
    // A dynamic scene: its layout between an image above and a banner below,
    // two cameras in the layout.
    n8: { id: "n8", sourceId: "lay", parentSourceId: "d", sortOrder: 4 },
    n9: { id: "n9", sourceId: "pic", parentSourceId: "d", sortOrder: 6 },
    n10: { id: "n10", sourceId: "ban", parentSourceId: "d", sortOrder: 2 },
    n11: { id: "n11", sourceId: "cam", parentSourceId: "lay", sortOrder: 1 },
    n12: { id: "n12", sourceId: "cam2", parentSourceId: "lay", sortOrder: 3 },
  },
};

describe("the active scene's nodes in the sources panel", () => {
  it.each([
    ["a", ["My page", "Camera", "Other"]],
    ["b", ["Camera"]],
    // The layout's cameras stand in its place, the layout not at all.
    ["d", ["Logo", "Portrait", "Camera"]],
    ["nope", []],
    [undefined, []],
  ])("scene %s", (scene, names) =>
    expect(
      sceneNodes(childNodes(graph, scene), graph.sources, (id) => childNodes(graph, id)).map((n) => n.name),
    ).toEqual(names),
  );
  it("lists nothing without a studio", () => expect(sceneNodes(childNodes(undefined, "a"), undefined)).toEqual([]));
});
