import { describe, expect, it } from "vitest";
import {
  alphaArgs,
  backgroundOf,
  borderChanged,
  borderToggled,
  browserSizeArgs,
  browserUrlArgs,
  colorToHex,
  cornerRadiusArgs,
  effectsEdited,
  fillModeOf,
  hexToRgb,
  hexToRgba,
  positionArgs,
  resolutionsOf,
  rotationArgs,
  sizeArgs,
  userCropWith,
  virtualBackgroundArgs,
} from "./inspectorEdits";
import type { GraphNode, Rect } from "../../model/studioModel";

// A 1920 x 1080 source shown at half size with its top-left corner at (100, 50).
const node: GraphNode = {
  id: "n1",
  graphics: { x: 580, y: 320, rotation: 0, scaleX: 0.5, scaleY: 0.5, lockAspectRatio: true },
};
const rect: Rect = {
  topLeft: { x: 100.4, y: 49.6 },
  topRight: { x: 1060, y: 50 },
  bottomLeft: { x: 100, y: 590 },
  bottomRight: { x: 1060, y: 590 },
  width: 960,
  height: 540,
  rotation: 0,
};
const source = { width: 1920, height: 1080 };

describe("position typed in the inspector", () => {
  it.each([
    ["x moves by the difference to the shown corner", "x", "150", { id: "n1", x: 630, y: 320, finished: true }],
    ["y likewise", "y", "0", { id: "n1", x: 580, y: 270, finished: true }],
    ["negative positions are allowed", "x", "-100", { id: "n1", x: 380, y: 320, finished: true }],
  ] as const)("%s", (_name, axis, typed, expected) =>
    expect(positionArgs(node, rect, axis, typed)).toEqual({ ok: true, value: expected }),
  );

  it.each([["12px"], [""], ["1e999"], ["NaN"], ["Infinity"], ["10.5"], ["99999999"]])("refuses %j", (typed) => {
    expect(positionArgs(node, rect, "x", typed).ok).toBe(false);
  });

  it("takes the node's own position when it is not drawn now", () => {
    expect(positionArgs(node, null, "x", "600")).toEqual({
      ok: true,
      value: { id: "n1", x: 600, y: 320, finished: true },
    });
  });

  it("refuses a node that has no graphics", () =>
    expect(positionArgs({ id: "n2" }, rect, "x", "10")).toEqual({ ok: false, reason: "nodeWithoutGraphics" }));
});

describe("size typed in the inspector", () => {
  const at = (args: object) => ({
    ok: true,
    value: { id: "n1", originX: 100.4, originY: 49.6, finished: true, ...args },
  });
  it.each([
    [
      "height with the lock scales both axes by typed / shown",
      "height",
      "270",
      true,
      at({ scaleX: 0.25, scaleY: 0.25 }),
    ],
    ["width without the lock changes one axis", "width", "1920", false, at({ scaleX: 1, scaleY: 0.5 })],
    ["0 sends scale 0 on that axis", "height", "0", false, at({ scaleX: 0.5, scaleY: 0 })],
  ] as const)("%s", (_name, axis, typed, lock, expected) =>
    expect(sizeArgs(node, rect, source, axis, typed, lock)).toEqual(expected),
  );

  it("divides by the source's size when nothing shows", () => {
    const flat = { ...rect, height: 0 };
    const squashed: GraphNode = { id: "n1", graphics: { ...node.graphics!, scaleY: 0 } };
    expect(sizeArgs(squashed, flat, source, "height", "540", false)).toEqual(at({ scaleX: 0.5, scaleY: 0.5 }));
  });

  it("refuses a size nothing can be divided by", () => {
    expect(sizeArgs(node, { ...rect, width: 0 }, { width: 0, height: 0 }, "width", "100", false).ok).toBe(false);
  });

  it.each([["-5"], ["abc"], ["1e400"], ["40000"]])("refuses %j", (typed) =>
    expect(sizeArgs(node, rect, source, "width", typed, true).ok).toBe(false),
  );
});

describe("rotation, opacity and corners", () => {
  it.each([
    ["370", 10],
    ["-90", 270],
    ["360", 0],
    ["45.5", 45.5],
  ])("rotation %s is sent as %d", (typed, rotation) =>
    expect(rotationArgs("n1", typed)).toEqual({ ok: true, value: { id: "n1", rotation, finished: true } }),
  );

  it.each([
    ["50", 0.5],
    ["100", 1],
    ["0", 0],
  ])("opacity %s%% is sent as alpha %d", (typed, alpha) =>
    expect(alphaArgs("n1", typed)).toEqual({ ok: true, value: { id: "n1", alpha } }),
  );
  it.each([["101"], ["-1"], ["x"]])("opacity %j is refused", (typed) => expect(alphaArgs("n1", typed).ok).toBe(false));

  it("one number reaches every corner; one corner keeps the others", () => {
    expect(cornerRadiusArgs("n1", null, "540")).toEqual({
      ok: true,
      value: { id: "n1", cornerRadius: { topLeft: 540, topRight: 540, bottomLeft: 540, bottomRight: 540 } },
    });
    const current = { topLeft: 1, topRight: 2, bottomLeft: 3, bottomRight: 4 };
    expect(cornerRadiusArgs("n1", current, "9", "bottomLeft")).toEqual({
      ok: true,
      value: { id: "n1", cornerRadius: { ...current, bottomLeft: 9 } },
    });
    expect(cornerRadiusArgs("n1", current, "541").ok).toBe(false);
  });
});

describe("fill mode and user crop", () => {
  it.each([
    [{ type: "stretch" }, "stretch"],
    [{ type: "rect", x: 0.5, y: 0.5, width: 0.5, height: 0.5 }, "crop"],
    [{ type: "fit" }, "fit"],
    [{ type: "fill" }, "fill"],
    [{ type: "userCrop", left: 0, right: 0, top: 0, bottom: 0 }, "userCrop"],
    [null, "stretch"],
  ])("%j shows as %s", (crop, mode) => expect(fillModeOf(crop)).toBe(mode));

  const crop = { type: "userCrop", left: 0.1, right: 0.2, top: 0.3, bottom: 0.4 };
  it.each([
    ["a side in range", "left", "0.5", { ...crop, left: 0.5 }],
    ["above 1 is clamped", "top", "3", { ...crop, top: 1 }],
    ["below 0 is clamped", "bottom", "-0.2", { ...crop, bottom: 0 }],
  ] as const)("%s is sent with the whole crop", (_name, side, typed, expected) =>
    expect(userCropWith(crop, side, typed)).toEqual({ ok: true, value: expected }),
  );
  it("refuses a side that is not a number", () => expect(userCropWith(crop, "left", "half").ok).toBe(false));
});

describe("borders", () => {
  it.each([
    [
      "on with a theme border of width 0 sends 20",
      true,
      { width: 0, color: [1, 0, 0] },
      { width: 20, color: [1, 0, 0] },
    ],
    [
      "on takes the theme's width and colour",
      true,
      { width: 8, color: [0.1, 0.2, 0.3] },
      { width: 8, color: [0.1, 0.2, 0.3] },
    ],
    ["on without a theme colour is black", true, { width: 5, color: null }, { width: 5, color: [0, 0, 0] }],
    ["off sends width 0 and black", false, { width: 8, color: [0.1, 0.2, 0.3] }, { width: 0, color: [0, 0, 0] }],
  ] as const)("%s", (_name, on, theme, expected) => expect(borderToggled(on, theme as never)).toEqual(expected));

  it("merges a width or colour change into the node's border", () => {
    const current = { width: 10, color: [0.1, 0.2, 0.3] as [number, number, number] };
    expect(borderChanged(current, { width: "12" })).toEqual({ ok: true, value: { width: 12, color: [0.1, 0.2, 0.3] } });
    expect(borderChanged(current, { color: [0.9, 0.9, 0.9] })).toEqual({
      ok: true,
      value: { width: 10, color: [0.9, 0.9, 0.9] },
    });
    expect(borderChanged(current, { width: "Infinity" }).ok).toBe(false);
    // The studio keeps a border's width in whole pixels.
    expect(borderChanged(current, { width: "2.5" })).toEqual({ ok: false, reason: "valueNotWhole" });
  });
});

describe("effects", () => {
  const two = [
    { type: "blur" as const, radius: 10, active: true },
    { type: "blur" as const, radius: 4, active: false },
  ];
  it.each([
    ["adding gives a shown blur of radius 10", null, { kind: "add" }, [{ type: "blur", radius: 10, active: true }]],
    [
      "hiding one keeps the other",
      two,
      { kind: "show", index: 0, active: false },
      [{ ...two[0], active: false }, two[1]],
    ],
    ["tuning one radius", two, { kind: "radius", index: 1, typed: "30" }, [two[0], { ...two[1], radius: 30 }]],
    ["deleting one", two, { kind: "delete", index: 0 }, [two[1]]],
  ] as const)("%s", (_name, effects, edit, expected) =>
    expect(effectsEdited(effects as never, edit as never)).toEqual({ ok: true, value: expected }),
  );
  it("refuses a radius out of range", () =>
    expect(effectsEdited(two, { kind: "radius", index: 0, typed: "-1" }).ok).toBe(false));
});

describe("virtual background", () => {
  it.each([
    ["blur", { type: "Blur" }, { sourceId: "s", virtualBackgroundData: { type: "Blur" } }],
    [
      "an image without a backdrop",
      { type: "Image", path: "../public/image-bg-1.jpg", backdrop: null, sensitivity: 70 },
      { sourceId: "s", virtualBackgroundData: { type: "Image", path: "../public/image-bg-1.jpg", sensitivity: 70 } },
    ],
    [
      "a green screen",
      { type: "Image", path: "../public/image-bg-2.jpg", backdrop: "GreenScreen", sensitivity: 33.6 },
      {
        sourceId: "s",
        virtualBackgroundData: {
          type: "Image",
          path: "../public/image-bg-2.jpg",
          sensitivity: 34,
          backdrop: "GreenScreen",
        },
      },
    ],
    [
      "a non-finite sensitivity falls back to 70",
      { type: "Image", path: "p", backdrop: "BlueScreen", sensitivity: NaN },
      { sourceId: "s", virtualBackgroundData: { type: "Image", path: "p", sensitivity: 70, backdrop: "BlueScreen" } },
    ],
    ["removal sends no data", null, { sourceId: "s" }],
  ] as const)("%s", (_name, choice, expected) => expect(virtualBackgroundArgs("s", choice as never)).toEqual(expected));

  it("reads the camera's current choice", () => {
    expect(
      backgroundOf({ virtualBackground: { type: "Image", path: "p", backdrop: "GreenScreen", sensitivity: 50 } }),
    ).toEqual({ type: "Image", path: "p", backdrop: "GreenScreen", sensitivity: 50 });
    expect(backgroundOf({ virtualBackground: { type: "Blur" } })).toEqual({ type: "Blur" });
    expect(backgroundOf({})).toBeNull();
  });
});

describe("source settings", () => {
  it("offers each camera resolution once, in capability order", () => {
    expect(
      resolutionsOf([
        { width: 1280, height: 720 },
        { width: 1920, height: 1080 },
        { width: 1280, height: 720 },
      ]),
    ).toEqual([
      { width: 1280, height: 720 },
      { width: 1920, height: 1080 },
    ]);
  });

  it.each([
    ["https://example.test/page", { ok: true, value: { id: "b", url: "https://example.test/page" } }],
    ["  http://127.0.0.1:8080  ", { ok: true, value: { id: "b", url: "http://127.0.0.1:8080/" } }],
    ["", { ok: false, reason: "urlRequired" }],
    ["javascript:alert(1)", { ok: false, reason: "urlNotWeb" }],
    ["file:///etc/passwd", { ok: false, reason: "urlNotWeb" }],
    ["not a url", { ok: false, reason: "urlNotWeb" }],
  ])("browser address %j", (typed, expected) => expect(browserUrlArgs("b", typed)).toEqual(expected));

  it.each([
    ["1920", "1080", true],
    ["0", "1080", false],
    ["1920", "7681", false],
    ["19.5", "1080", false],
    ["", "1080", false],
  ])("browser size %s x %s", (width, height, accepted) =>
    expect(browserSizeArgs("b", width, height).ok).toBe(accepted),
  );

  it.each([
    ["#ff8000 as three channels", hexToRgb("#ff8000"), [1, 0.502, 0]],
    ["#ff8000 keeping an alpha", hexToRgba("#ff8000", 0.5), [1, 0.502, 0, 0.5]],
    ["a non-finite alpha as opaque", hexToRgba("#000000", NaN), [0, 0, 0, 1]],
    ["a colour name is refused", hexToRgb("red"), null],
  ])("reads %s", (_name, color, expected) => expect(color).toEqual(expected));

  it.each([
    [[1, 0.502, 0], "#ff8000"],
    // New sources are sent white as 255: a channel above 1 shows as full.
    [[255, 255, 255, 1], "#ffffff"],
    [[-1, NaN, 0.5], "#000080"],
    [undefined, "#000000"],
  ])("shows %j as %s", (color, hex) => expect(colorToHex(color)).toBe(hex));
});
