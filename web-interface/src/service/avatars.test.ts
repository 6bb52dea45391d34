import { describe, expect, it } from "vitest";
import { avatarName } from "./avatars";
import { cropArea, kCentred } from "./crop";

describe("the area kept of a cropped picture", () => {
  it.each([
    // The centred square, as a picture is first offered.
    [1920, 1080, 1, kCentred, { sx: 420, sy: 0, sw: 1080, sh: 1080 }],
    [1080, 1920, 1, kCentred, { sx: 0, sy: 420, sw: 1080, sh: 1080 }],
    [300, 300, 1, kCentred, { sx: 0, sy: 0, sw: 300, sh: 300 }],
    [301, 300, 1, kCentred, { sx: 0, sy: 0, sw: 300, sh: 300 }],
    [0, 10, 1, kCentred, { sx: 0, sy: 5, sw: 0, sh: 0 }],
    // Moved to an edge, zoomed in, or both.
    [1920, 1080, 1, { zoom: 1, x: 0, y: 0.5 }, { sx: 0, sy: 0, sw: 1080, sh: 1080 }],
    [1920, 1080, 1, { zoom: 1, x: 1, y: 0.5 }, { sx: 840, sy: 0, sw: 1080, sh: 1080 }],
    [1920, 1080, 1, { zoom: 2, x: 0, y: 1 }, { sx: 0, sy: 540, sw: 540, sh: 540 }],
    // A 16:9 thumbnail of a square picture keeps its full width.
    [1000, 1000, 16 / 9, { zoom: 1, x: 0.5, y: 0 }, { sx: 0, sy: 0, sw: 1000, sh: 562 }],
    // Out-of-range choices are held to their ranges.
    [1920, 1080, 1, { zoom: 9, x: 7, y: -1 }, { sx: 1650, sy: 0, sw: 270, sh: 270 }],
    [1920, 1080, 1, { zoom: Number.NaN, x: 0.5, y: 0.5 }, { sx: 420, sy: 0, sw: 1080, sh: 1080 }],
  ])("%i x %i at aspect %d, %j", (width, height, aspect, choice, area) =>
    expect(cropArea(width, height, aspect, choice)).toEqual(area),
  );
});

describe("the name an avatar is uploaded under", () => {
  it.each([
    ["me.jpg", "me"],
    ["holiday.photo.webp", "holiday.photo"],
    [".jpg", "Avatar"],
    ["  ", "Avatar"],
    [`${"é".repeat(70)}.png`, "é".repeat(60)],
    ["<b>x</b>.png", "<b>x</b>"],
  ])("%s", (file, name) => expect(avatarName(file)).toBe(name));
});
