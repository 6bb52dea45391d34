// The stage's editing geometry: where a node's frame lies on the stage, and
// which command values a move, scale or rotate gesture gives. Canvas units
// are those of the studio (1920 across); stage pixels are canvas units times
// the stage's scale factor. A gesture whose numbers are not finite (a frame
// with a zero edge, a stage with no width) gives no command at all.

export const kCanvasWidth = 1920;
// A press and release further apart than this are a drag, not a click.
export const kClickSlopPx = 5;

export interface Point {
  x: number;
  y: number;
}

// A node's rectangle on the canvas, as the studio event gives it.
export interface NodeRect {
  topLeft: Point;
  topRight: Point;
  bottomLeft: Point;
  bottomRight: Point;
  width: number;
  height: number;
  rotation: number;
}

export interface Transform {
  x: number;
  y: number;
  rotation: number;
  scaleX: number;
  scaleY: number;
}

export type ScaleHandle = "topLeft" | "top" | "topRight" | "right" | "bottomRight" | "bottom" | "bottomLeft" | "left";
export type RotateHandle = "topLeft" | "topRight" | "bottomRight" | "bottomLeft";
export const scaleHandles: readonly ScaleHandle[] = [
  "topLeft",
  "top",
  "topRight",
  "right",
  "bottomRight",
  "bottom",
  "bottomLeft",
  "left",
];
export const rotateHandles: readonly RotateHandle[] = ["topLeft", "topRight", "bottomRight", "bottomLeft"];

const add = (a: Point, b: Point): Point => ({ x: a.x + b.x, y: a.y + b.y });
const sub = (a: Point, b: Point): Point => ({ x: a.x - b.x, y: a.y - b.y });
const times = (a: Point, k: number): Point => ({ x: a.x * k, y: a.y * k });
const dot = (a: Point, b: Point) => a.x * b.x + a.y * b.y;
const mid = (a: Point, b: Point): Point => times(add(a, b), 0.5);
const finite = (...values: number[]) => values.every(Number.isFinite);

export const stageScale = (stageWidth: number) => stageWidth / kCanvasWidth;

// Stage pixels to canvas units; null on a stage that has no width yet.
export function canvasTravel(travelPx: Point, scale: number): Point | null {
  const travel = times(travelPx, 1 / scale);
  return scale > 0 && finite(travel.x, travel.y) ? travel : null;
}

export const isDrag = (press: Point, release: Point) =>
  Math.hypot(release.x - press.x, release.y - press.y) > kClickSlopPx;

export const modulo360 = (degrees: number) => ((degrees % 360) + 360) % 360;

// -1, 0 or 1: on which side of the frame a handle lies along each edge.
const sides: Record<ScaleHandle, Point> = {
  topLeft: { x: -1, y: -1 },
  top: { x: 0, y: -1 },
  topRight: { x: 1, y: -1 },
  right: { x: 1, y: 0 },
  bottomRight: { x: 1, y: 1 },
  bottom: { x: 0, y: 1 },
  bottomLeft: { x: -1, y: 1 },
  left: { x: -1, y: 0 },
};

// A handle's point on the canvas.
export function handlePoint(rect: NodeRect, handle: ScaleHandle): Point {
  const side = sides[handle];
  const top = side.x < 0 ? rect.topLeft : side.x > 0 ? rect.topRight : mid(rect.topLeft, rect.topRight);
  const bottom = side.x < 0 ? rect.bottomLeft : side.x > 0 ? rect.bottomRight : mid(rect.bottomLeft, rect.bottomRight);
  return side.y < 0 ? top : side.y > 0 ? bottom : mid(top, bottom);
}

const opposite = (handle: ScaleHandle): ScaleHandle => {
  const side = sides[handle];
  return scaleHandles.find((h) => sides[h].x === -side.x && sides[h].y === -side.y)!;
};

export const rectCentre = (rect: NodeRect) => mid(rect.topLeft, rect.bottomRight);

// The frame's unit edge directions (along its top and its left edge) and
// their lengths; null for a frame with an edge of no length.
function axes(rect: NodeRect) {
  const across = sub(rect.topRight, rect.topLeft);
  const down = sub(rect.bottomLeft, rect.topLeft);
  const width = Math.hypot(across.x, across.y);
  const height = Math.hypot(down.x, down.y);
  if (!(width > 0 && height > 0) || !finite(width, height)) return null;
  return { u: times(across, 1 / width), v: times(down, 1 / height), width, height };
}

export function moveGesture(base: Transform, travelPx: Point, scale: number): { x: number; y: number } | null {
  const travel = canvasTravel(travelPx, scale);
  if (!travel) return null;
  const moved = { x: base.x + travel.x, y: base.y + travel.y };
  return finite(moved.x, moved.y) ? moved : null;
}

export interface ScaleResult {
  originX: number;
  originY: number;
  scaleX: number;
  scaleY: number;
  // The factors applied to the node's scales (negative for a flip).
  factorX: number;
  factorY: number;
}

// The opposite handle stays in place; the travel, projected on the edge
// directions pointing away from it, gives each axis's factor. With the
// aspect lock a corner takes the larger factor for both axes and an edge
// middle its one factor for both; without it an edge middle changes its own
// axis only.
export function scaleGesture(
  rect: NodeRect,
  base: Transform,
  handle: ScaleHandle,
  travelPx: Point,
  scale: number,
  lockAspect: boolean,
): ScaleResult | null {
  const travel = canvasTravel(travelPx, scale);
  const frame = axes(rect);
  if (!travel || !frame) return null;
  const origin = handlePoint(rect, opposite(handle));
  const reach = sub(add(handlePoint(rect, handle), travel), origin);
  const side = sides[handle];
  let factorX = side.x === 0 ? 1 : dot(reach, times(frame.u, side.x)) / frame.width;
  let factorY = side.y === 0 ? 1 : dot(reach, times(frame.v, side.y)) / frame.height;
  if (lockAspect) {
    if (side.x !== 0 && side.y !== 0) factorX = factorY = Math.max(factorX, factorY);
    else if (side.x !== 0) factorY = factorX;
    else factorX = factorY;
  }
  const result = {
    originX: origin.x,
    originY: origin.y,
    scaleX: base.scaleX * factorX,
    scaleY: base.scaleY * factorY,
    factorX,
    factorY,
  };
  return finite(...Object.values(result)) ? result : null;
}

// The signed angle, in degrees, between the lines from the frame's centre
// to the handle and to the handle moved by the travel.
export function rotateGesture(
  rect: NodeRect,
  base: Transform,
  handle: RotateHandle,
  travelPx: Point,
  scale: number,
): { rotation: number; angle: number } | null {
  const travel = canvasTravel(travelPx, scale);
  if (!travel) return null;
  const centre = rectCentre(rect);
  const from = sub(handlePoint(rect, handle), centre);
  const to = add(from, travel);
  if ((from.x === 0 && from.y === 0) || (to.x === 0 && to.y === 0)) return null;
  const angle = (Math.atan2(from.x * to.y - from.y * to.x, dot(from, to)) * 180) / Math.PI;
  const rotation = modulo360(base.rotation + angle);
  return finite(rotation, angle) ? { rotation, angle } : null;
}

// What a running gesture shows before the core answers: a translation, two
// scale factors about an origin (along the frame's edges) and a rotation
// about the frame's centre.
export interface Preview {
  dx: number;
  dy: number;
  factorX: number;
  factorY: number;
  origin: Point;
  rotation: number;
}
export const neutralPreview: Preview = { dx: 0, dy: 0, factorX: 1, factorY: 1, origin: { x: 0, y: 0 }, rotation: 0 };

export function previewRect(rect: NodeRect, preview: Preview): NodeRect {
  const frame = axes(rect);
  const centre = rectCentre(rect);
  const radians = (preview.rotation * Math.PI) / 180;
  const [cos, sin] = [Math.cos(radians), Math.sin(radians)];
  const map = (p: Point): Point => {
    let q = p;
    if (frame && (preview.factorX !== 1 || preview.factorY !== 1)) {
      const d = sub(q, preview.origin);
      q = add(
        preview.origin,
        add(times(frame.u, dot(d, frame.u) * preview.factorX), times(frame.v, dot(d, frame.v) * preview.factorY)),
      );
    }
    if (preview.rotation !== 0) {
      const d = sub(q, centre);
      q = add(centre, { x: d.x * cos - d.y * sin, y: d.x * sin + d.y * cos });
    }
    return add(q, { x: preview.dx, y: preview.dy });
  };
  const corners = {
    topLeft: map(rect.topLeft),
    topRight: map(rect.topRight),
    bottomLeft: map(rect.bottomLeft),
    bottomRight: map(rect.bottomRight),
  };
  const length = (a: Point, b: Point) => Math.hypot(b.x - a.x, b.y - a.y);
  return {
    ...corners,
    width: length(corners.topLeft, corners.topRight),
    height: length(corners.topLeft, corners.bottomLeft),
    rotation: rect.rotation + preview.rotation,
  };
}

// The CSS transform that lays a box of the frame's pixel size over the
// frame's corners on a stage of the given scale (rotations and flips alike).
export function frameStyle(rect: NodeRect, scale: number): { width: number; height: number; transform: string } | null {
  const frame = axes(rect);
  if (!frame || !(scale > 0)) return null;
  const { u, v } = frame;
  const origin = times(rect.topLeft, scale);
  return {
    width: frame.width * scale,
    height: frame.height * scale,
    transform: `matrix(${u.x}, ${u.y}, ${v.x}, ${v.y}, ${origin.x}, ${origin.y})`,
  };
}

export const sameTransform = (a: Transform, b: Transform) =>
  a.x === b.x && a.y === b.y && a.rotation === b.rotation && a.scaleX === b.scaleX && a.scaleY === b.scaleY;
