import { describe, expect, it } from "vitest";
import { avatarName, squareCrop } from "./avatars";

describe("the square kept of an avatar picture", () => {
  it.each([
    [1920, 1080, { sx: 420, sy: 0, size: 1080 }],
    [1080, 1920, { sx: 0, sy: 420, size: 1080 }],
    [300, 300, { sx: 0, sy: 0, size: 300 }],
    [301, 300, { sx: 0, sy: 0, size: 300 }],
    [0, 10, { sx: 0, sy: 5, size: 0 }],
  ])("%i x %i", (width, height, crop) => expect(squareCrop(width, height)).toEqual(crop));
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
