import { describe, expect, it } from "vitest";
import {
  frameStyle,
  isDrag,
  moveGesture,
  neutralPreview,
  previewRect,
  rotateGesture,
  scaleGesture,
  stageScale,
  type NodeRect,
  type Point,
  type ScaleHandle,
  type ScaleResult,
  type Transform,
} from "./geometry";

// A frame from its top-left corner and its edge vectors, in canvas units.
function frame(topLeft: Point, across: Point, down: Point, rotation = 0): NodeRect {
  const at = (a: Point, b: Point) => ({ x: a.x + b.x, y: a.y + b.y });
  return {
    topLeft,
    topRight: at(topLeft, across),
    bottomLeft: at(topLeft, down),
    bottomRight: at(at(topLeft, across), down),
    width: Math.hypot(across.x, across.y),
    height: Math.hypot(down.x, down.y),
    rotation,
  };
}
// 400 x 200 at (100, 100), upright.
const upright = frame({ x: 100, y: 100 }, { x: 400, y: 0 }, { x: 0, y: 200 });
// The same size turned a quarter clockwise: its top edge runs down the canvas.
const quarter = frame({ x: 500, y: 100 }, { x: 0, y: 400 }, { x: -200, y: 0 }, 90);
const node: Transform = { x: 100, y: 100, rotation: 0, scaleX: 2, scaleY: 2 };

describe("moving a node", () => {
  it.each([
    ["192 pixels on a stage 960 wide are 384 canvas units", 960, { x: 192, y: -48 }, { x: 484, y: 4 }],
    ["at full size pixels are canvas units", 1920, { x: 5, y: 7 }, { x: 105, y: 107 }],
  ])("%s", (_case, width, travel, expected) => expect(moveGesture(node, travel, stageScale(width))).toEqual(expected));

  it("gives no command on a stage without width", () =>
    expect(moveGesture(node, { x: 10, y: 0 }, stageScale(0))).toBeNull());
});

describe("scaling a node from a handle", () => {
  it.each<[string, NodeRect, ScaleHandle, Point, boolean, Partial<ScaleResult>]>([
    [
      "a corner without the lock scales each axis",
      upright,
      "bottomRight",
      { x: 100, y: 20 },
      false,
      { originX: 100, originY: 100, factorX: 1.25, factorY: 1.1, scaleX: 2.5, scaleY: 2.2 },
    ],
    [
      "a corner with the lock takes the larger factor",
      upright,
      "bottomRight",
      { x: 100, y: 20 },
      true,
      { factorX: 1.25, factorY: 1.25, scaleX: 2.5, scaleY: 2.5 },
    ],
    [
      "the larger factor wins on the other axis too",
      upright,
      "bottomRight",
      { x: 0, y: 100 },
      true,
      { factorX: 1.5, factorY: 1.5 },
    ],
    [
      "an edge middle without the lock changes its own axis only",
      upright,
      "right",
      { x: 100, y: 50 },
      false,
      { originX: 100, originY: 200, factorX: 1.25, factorY: 1 },
    ],
    [
      "an edge middle with the lock uses its factor for both",
      upright,
      "right",
      { x: 100, y: 50 },
      true,
      { factorX: 1.25, factorY: 1.25 },
    ],
    [
      "the top edge grows upward, away from the fixed bottom",
      upright,
      "top",
      { x: 30, y: -100 },
      false,
      { originX: 300, originY: 300, factorX: 1, factorY: 1.5 },
    ],
    [
      "dragging past the fixed point flips the axis",
      upright,
      "topLeft",
      { x: 500, y: 0 },
      false,
      { originX: 500, originY: 300, factorX: -0.25, factorY: 1, scaleX: -0.5 },
    ],
    [
      "a turned frame projects the travel on its own edges",
      quarter,
      "right",
      { x: 0, y: 100 },
      false,
      { factorX: 1.25, factorY: 1 },
    ],
    [
      "travel across a turned frame's edge does not scale it",
      quarter,
      "right",
      { x: 100, y: 0 },
      false,
      { factorX: 1, factorY: 1 },
    ],
  ])("%s", (_case, rect, handle, travel, lock, expected) => {
    const result = scaleGesture(rect, node, handle, travel, 1, lock);
    expect(result).not.toBeNull();
    for (const [key, value] of Object.entries(expected))
      expect(result![key as keyof typeof result], key).toBeCloseTo(value as number, 9);
  });

  it("divides the pointer's travel by the stage's scale", () => {
    expect(scaleGesture(upright, node, "right", { x: 50, y: 0 }, 0.5, false)?.factorX).toBe(1.25);
  });

  it.each([
    ["a frame of no width", frame({ x: 10, y: 10 }, { x: 0, y: 0 }, { x: 0, y: 100 })],
    ["a frame of no height", frame({ x: 10, y: 10 }, { x: 100, y: 0 }, { x: 0, y: 0 })],
    ["a frame with a number that is not finite", frame({ x: Number.NaN, y: 10 }, { x: 100, y: 0 }, { x: 0, y: 100 })],
  ])("gives no command for %s", (_case, rect) =>
    expect(scaleGesture(rect, node, "bottomRight", { x: 10, y: 10 }, 1, false)).toBeNull(),
  );

  it("shows the dragged corner under the pointer, the opposite one in place", () => {
    const result = scaleGesture(upright, node, "bottomRight", { x: 100, y: 20 }, 1, false)!;
    const shown = previewRect(upright, {
      ...neutralPreview,
      factorX: result.factorX,
      factorY: result.factorY,
      origin: { x: result.originX, y: result.originY },
    });
    expect(shown.topLeft).toEqual({ x: 100, y: 100 });
    expect(shown.bottomRight).toEqual({ x: 600, y: 320 });
  });
});

describe("rotating a node from a corner", () => {
  // 200 x 200 about (200, 200): the top-right handle sits at (300, 100).
  const square = frame({ x: 100, y: 100 }, { x: 200, y: 0 }, { x: 0, y: 200 });
  it.each([
    ["a quarter clockwise", 0, { x: 0, y: 200 }, 90],
    ["a quarter counter-clockwise, modulo 360", 0, { x: -200, y: 0 }, 270],
    ["added to the node's rotation, modulo 360", 300, { x: 0, y: 200 }, 30],
    ["no travel keeps the rotation", 45, { x: 0, y: 0 }, 45],
  ])("%s", (_case, rotation, travel, expected) => {
    expect(rotateGesture(square, { ...node, rotation }, "topRight", travel, 1)?.rotation).toBeCloseTo(expected, 9);
  });

  it("turns the shown frame so that the handle follows the pointer's line", () => {
    const { angle } = rotateGesture(square, node, "topRight", { x: 0, y: 200 }, 1)!;
    const shown = previewRect(square, { ...neutralPreview, rotation: angle });
    expect(shown.topRight.x).toBeCloseTo(300, 9);
    expect(shown.topRight.y).toBeCloseTo(300, 9);
  });

  it("gives no command when the handle is moved onto the centre", () => {
    expect(rotateGesture(square, node, "topRight", { x: -100, y: 100 }, 1)).toBeNull();
  });
});

describe("a press and its release", () => {
  it.each([
    ["no movement is a click", { x: 0, y: 0 }, false],
    ["5 pixels are still a click", { x: 3, y: 4 }, false],
    ["6 pixels are a drag", { x: 6, y: 0 }, true],
  ])("%s", (_case, release, drag) => expect(isDrag({ x: 0, y: 0 }, release)).toBe(drag));
});

describe("the frame laid over the stage", () => {
  it("maps the box onto a turned frame's corners at the stage's scale", () => {
    expect(frameStyle(quarter, 0.5)).toEqual({ width: 200, height: 100, transform: "matrix(0, 1, -1, 0, 250, 50)" });
  });
  it("has no box for a frame of no size or a stage of no width", () => {
    expect(frameStyle(frame({ x: 0, y: 0 }, { x: 0, y: 0 }, { x: 0, y: 10 }), 1)).toBeNull();
    expect(frameStyle(upright, 0)).toBeNull();
  });
});
