// The arguments of the inspector's edits, computed from the selected node,
// its rectangle on the canvas and what the user typed. Each builder refuses
// a value that is not a finite number in its range, so nothing malformed
// leaves.
import { checkNumber, limits, type Checked } from "../../components/values";
import type {
  BlurEffect,
  Border,
  CornerRadius,
  GraphNode,
  NodeGraphics,
  Rect,
  Rgb,
  Rgba,
} from "../../model/studioModel";

const ok = <T>(value: T): Checked<T> => ({ ok: true, value });

const graphicsOf = (node: GraphNode): NodeGraphics | null => node.graphics ?? null;
const noGraphics: Checked<never> = { ok: false, reason: "nodeWithoutGraphics" };

// The frame's top-left corner and size in whole canvas pixels, as shown; a
// node with no rectangle (not drawn now) shows its own position and no size.
export function shownBox(rect: Rect | null | undefined, graphics?: NodeGraphics | null) {
  if (!rect) return { x: Math.round(graphics?.x ?? 0), y: Math.round(graphics?.y ?? 0), width: 0, height: 0 };
  return {
    x: Math.round(rect.topLeft.x),
    y: Math.round(rect.topLeft.y),
    width: Math.round(rect.width),
    height: Math.round(rect.height),
  };
}

// X or Y typed for the frame's top-left corner: the difference to the shown
// value moves the node.
export function positionArgs(node: GraphNode, rect: Rect | null | undefined, axis: "x" | "y", typed: string) {
  const graphics = graphicsOf(node);
  const checked = checkNumber(typed, { min: -limits.position, max: limits.position, integer: true });
  if (!checked.ok) return checked;
  if (!graphics) return noGraphics;
  const shown = shownBox(rect, graphics);
  const delta = checked.value - shown[axis];
  return ok({
    id: node.id,
    x: graphics.x + (axis === "x" ? delta : 0),
    y: graphics.y + (axis === "y" ? delta : 0),
    finished: true,
  });
}

// Width or height typed in canvas pixels: the node's scale on that axis
// grows by typed / shown (or typed / the source's size when nothing shows);
// with the aspect lock the other axis follows by the same factor. The
// top-left corner stays where it is.
export function sizeArgs(
  node: GraphNode,
  rect: Rect | null | undefined,
  sourceSize: { width: number; height: number },
  axis: "width" | "height",
  typed: string,
  lock: boolean,
) {
  const graphics = graphicsOf(node);
  const checked = checkNumber(typed, { min: 0, max: limits.size, integer: true });
  if (!checked.ok) return checked;
  if (!graphics) return noGraphics;
  const shown = shownBox(rect)[axis];
  const own = axis === "width" ? graphics.scaleX : graphics.scaleY;
  const other = axis === "width" ? graphics.scaleY : graphics.scaleX;
  const size = axis === "width" ? sourceSize.width : sourceSize.height;
  let scale: number;
  let factor: number | null = null;
  if (checked.value === 0) scale = 0;
  else if (shown > 0) {
    factor = checked.value / shown;
    scale = own * factor;
  } else if (size > 0) scale = checked.value / size;
  else return { ok: false, reason: "valueOutOfRange", values: { min: 0, max: 0 } } as Checked<never>;
  let otherScale = other;
  if (lock) otherScale = factor !== null && other !== 0 ? other * factor : scale;
  if (!Number.isFinite(scale) || !Number.isFinite(otherScale))
    return { ok: false, reason: "valueOutOfRange", values: { min: 0, max: limits.size } } as Checked<never>;
  const origin = rect?.topLeft ?? { x: graphics.x, y: graphics.y };
  const [scaleX, scaleY] = axis === "width" ? [scale, otherScale] : [otherScale, scale];
  return ok({ id: node.id, originX: origin.x, originY: origin.y, scaleX, scaleY, finished: true });
}

// Degrees, taken modulo 360 into [0, 360).
export function rotationArgs(id: string, typed: string) {
  const checked = checkNumber(typed, { min: -1e6, max: 1e6 });
  if (!checked.ok) return checked;
  const rotation = ((checked.value % 360) + 360) % 360;
  return ok({ id, rotation, finished: true });
}

// The fill modes in the order offered, each with the crop it sends.
export const fillModes = [
  ["stretch", { type: "stretch" }],
  ["crop", { type: "rect", x: 0.5, y: 0.5, width: 0.5, height: 0.5 }],
  ["fit", { type: "fit" }],
  ["fill", { type: "fill" }],
] as const;
export type FillMode = (typeof fillModes)[number][0];

export function fillModeOf(crop: NodeGraphics["crop"]): FillMode | "userCrop" {
  switch (crop?.type) {
    case "rect":
      return "crop";
    case "fit":
      return "fit";
    case "fill":
      return "fill";
    case "userCrop":
      return "userCrop";
    default:
      return "stretch";
  }
}

export type CropSide = "left" | "right" | "top" | "bottom";
export interface UserCrop {
  type: "userCrop";
  left: number;
  right: number;
  top: number;
  bottom: number;
}

// One side of a user crop changed: the whole crop, the side clamped to 0..1.
export function userCropWith(crop: NodeGraphics["crop"], side: CropSide, typed: string): Checked<UserCrop> {
  const checked = checkNumber(typed, { min: -Infinity, max: Infinity });
  if (!checked.ok) return checked;
  const side0 = (key: CropSide) => {
    const value = crop?.[key];
    return typeof value === "number" && Number.isFinite(value) ? value : 0;
  };
  const next: UserCrop = {
    type: "userCrop",
    left: side0("left"),
    right: side0("right"),
    top: side0("top"),
    bottom: side0("bottom"),
  };
  next[side] = Math.min(1, Math.max(0, checked.value));
  return ok(next);
}

// Opacity typed as a percentage.
export function alphaArgs(id: string, typed: string) {
  const checked = checkNumber(typed, { min: 0, max: 100 });
  return checked.ok ? ok({ id, alpha: checked.value / 100 }) : checked;
}

export const kRoundCorners = 540;
export const corners = ["topLeft", "topRight", "bottomLeft", "bottomRight"] as const;

// One number for every corner, or one corner changed in the node's radius.
export function cornerRadiusArgs(
  id: string,
  current: CornerRadius | null | undefined,
  typed: string,
  corner?: (typeof corners)[number],
) {
  const checked = checkNumber(typed, { min: 0, max: limits.cornerRadius });
  if (!checked.ok) return checked;
  const base: CornerRadius = current ?? { topLeft: 0, topRight: 0, bottomLeft: 0, bottomRight: 0 };
  const cornerRadius = corner
    ? { ...base, [corner]: checked.value }
    : { topLeft: checked.value, topRight: checked.value, bottomLeft: checked.value, bottomRight: checked.value };
  return ok({ id, cornerRadius });
}

const black: Rgb = [0, 0, 0];
export const kDefaultBorderWidth = 20;

export interface ThemeBorderLike {
  width?: number;
  color?: Rgb | null;
}

// "Show borders" switched: on takes the theme's border (20 wide when the
// theme's is 0, black when it has no colour); off sends width 0 and black.
export function borderToggled(on: boolean, theme: ThemeBorderLike | null | undefined): Border {
  if (!on) return { width: 0, color: black };
  const width = theme?.width && theme.width > 0 ? theme.width : kDefaultBorderWidth;
  return { width, color: theme?.color ?? black };
}

// A colour or width change of a shown border, merged into the node's border.
export function borderChanged(current: Border, change: { width?: string; color?: Rgb }): Checked<Border> {
  if (change.width === undefined) return ok({ ...current, ...(change.color ? { color: change.color } : {}) });
  const checked = checkNumber(change.width, { min: 0, max: limits.borderWidth, integer: true });
  return checked.ok
    ? ok({ ...current, width: checked.value, ...(change.color ? { color: change.color } : {}) })
    : checked;
}

// The effects list after one edit; each edit sends the whole list.
export type EffectEdit =
  | { kind: "add" }
  | { kind: "show"; index: number; active: boolean }
  | { kind: "radius"; index: number; typed: string }
  | { kind: "delete"; index: number };
export const kNewBlurRadius = 10;

export function effectsEdited(effects: BlurEffect[] | null | undefined, edit: EffectEdit): Checked<BlurEffect[]> {
  const list = [...(effects ?? [])];
  switch (edit.kind) {
    case "add":
      return ok([...list, { type: "blur", radius: kNewBlurRadius, active: true }]);
    case "delete":
      return ok(list.filter((_, i) => i !== edit.index));
    case "show":
      return ok(list.map((e, i) => (i === edit.index ? { ...e, active: edit.active } : e)));
    case "radius": {
      const checked = checkNumber(edit.typed, { min: 0, max: limits.blurRadius });
      return checked.ok ? ok(list.map((e, i) => (i === edit.index ? { ...e, radius: checked.value } : e))) : checked;
    }
  }
}

// Colours: the colour input's "#rrggbb" and the studio's channels from 0 to 1
// (a channel above 1 shows as full).
const channel = (hex: string) => Math.round((parseInt(hex, 16) / 255) * 1000) / 1000;
export function hexToRgb(hex: string): Rgb | null {
  const match = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex);
  return match ? [channel(match[1]), channel(match[2]), channel(match[3])] : null;
}
export function hexToRgba(hex: string, alpha: number): Rgba | null {
  const rgb = hexToRgb(hex);
  return rgb ? [...rgb, Number.isFinite(alpha) ? Math.min(1, Math.max(0, alpha)) : 1] : null;
}
export function colorToHex(color: unknown): string {
  if (!Array.isArray(color) || color.length < 3) return "#000000";
  return `#${color
    .slice(0, 3)
    .map((c) =>
      Math.round(Math.min(1, Math.max(0, Number(c) || 0)) * 255)
        .toString(16)
        .padStart(2, "0"),
    )
    .join("")}`;
}

// The virtual background choice as the core takes it; null removes it.
export type Backdrop = "GreenScreen" | "BlueScreen" | null;
export type BackgroundChoice =
  { type: "Blur" } | { type: "Image"; path: string; backdrop: Backdrop; sensitivity: number } | null;
export const backgroundImages = { image1: "../public/image-bg-1.jpg", image2: "../public/image-bg-2.jpg" } as const;
export const kDefaultSensitivity = 70;

export function virtualBackgroundArgs(sourceId: string, choice: BackgroundChoice) {
  if (!choice) return { sourceId };
  if (choice.type === "Blur") return { sourceId, virtualBackgroundData: { type: "Blur" } };
  const sensitivity = Math.min(
    100,
    Math.max(0, Math.round(Number.isFinite(choice.sensitivity) ? choice.sensitivity : kDefaultSensitivity)),
  );
  const data: Record<string, unknown> = { type: "Image", path: choice.path, sensitivity };
  if (choice.backdrop) data.backdrop = choice.backdrop;
  return { sourceId, virtualBackgroundData: data };
}

// The choice a camera source carries now.
export function backgroundOf(source: { [key: string]: unknown }): BackgroundChoice {
  const vb = source.virtualBackground as
    { type?: string; path?: string; backdrop?: string; sensitivity?: number } | null | undefined;
  if (!vb || typeof vb !== "object") return null;
  if (vb.type === "Blur") return { type: "Blur" };
  if (vb.type === "Image" && typeof vb.path === "string") {
    const backdrop = vb.backdrop === "GreenScreen" || vb.backdrop === "BlueScreen" ? vb.backdrop : null;
    return {
      type: "Image",
      path: vb.path,
      backdrop,
      sensitivity: typeof vb.sensitivity === "number" ? vb.sensitivity : kDefaultSensitivity,
    };
  }
  return null;
}

// Each width x height of a camera's capabilities once, in their order.
export function resolutionsOf(caps: { width: number; height: number }[]): { width: number; height: number }[] {
  const seen = new Set<string>();
  return caps.filter((c) => {
    const key = `${c.width}x${c.height}`;
    return !seen.has(key) && (seen.add(key), true);
  });
}

// A browser source's address: http or https only.
export function browserUrlArgs(id: string, typed: string): Checked<{ id: string; url: string }> {
  const text = typed.trim();
  if (!text) return { ok: false, reason: "urlRequired" };
  if (text.length > 2_048) return { ok: false, reason: "textTooLong", values: { limit: 2_048 } };
  try {
    const url = new URL(text);
    if (url.protocol !== "http:" && url.protocol !== "https:") return { ok: false, reason: "urlNotWeb" };
    return ok({ id, url: url.toString() });
  } catch {
    return { ok: false, reason: "urlNotWeb" };
  }
}

export const kMaxBrowserSize = 7_680;
export function browserSizeArgs(id: string, width: string, height: string) {
  const rule = { min: 1, max: kMaxBrowserSize, integer: true };
  const w = checkNumber(width, rule);
  if (!w.ok) return w;
  const h = checkNumber(height, rule);
  if (!h.ok) return h;
  return ok({ id, width: w.value, height: h.value });
}

// The text font sizes offered.
export const fontSizes = [36, 40, 48, 56, 64, 72, 80, 96, 112, 128, 150] as const;
