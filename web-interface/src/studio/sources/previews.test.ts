import { describe, expect, it } from "vitest";
import type { Box } from "../panels/panelGeometry";
import { panelScrolled, type Preview } from "./previews";

const box = (y: number): Box => ({ x: 10, y, width: 64, height: 36, top: y, right: 74, bottom: y + 36, left: 10 });
const panelBox = box(0);
const viewport = { width: 1280, height: 800 };
const preview = (nodeId: string, hasGraphics: boolean, at: Box | null): Preview => ({
  nodeId,
  sourceId: `s-${nodeId}`,
  hasGraphics,
  box: at,
});

describe("the sources panel's scroll report", () => {
  it("lists each preview with a box and graphics under the panel's canvas", () => {
    expect(
      panelScrolled(viewport, panelBox, [
        preview("a", true, box(40)),
        preview("b", false, box(80)),
        preview("c", true, null),
        preview("d", true, box(120)),
      ]),
    ).toEqual({
      type: "elementsPanelScrolled",
      id: "sourcesPanel",
      viewport,
      panelBox,
      elements: [
        { key: { canvasId: "sourcesPanel", nodeId: "a", sourceId: "s-a" }, canvasBox: box(40) },
        { key: { canvasId: "sourcesPanel", nodeId: "d", sourceId: "s-d" }, canvasBox: box(120) },
      ],
    });
  });
  it.each([
    ["the panel has no box", null, [preview("a", true, box(40))]],
    ["no preview is left", panelBox, [preview("b", false, box(80)), preview("c", true, null)]],
    ["the panel is empty", panelBox, []],
  ])("says nothing when %s", (_case, panel, previews) => expect(panelScrolled(viewport, panel, previews)).toBeNull());
});
