import { describe, expect, it } from "vitest";
import { droppedPlace } from "./SourcesPanel";

// Three cards 40 pixels high, their middles at 20, 60 and 100.
const middles = [20, 60, 100];

describe("where a dragged source card lands", () => {
  it.each([
    ["the first card dropped below the last", 0, 130, 2],
    ["the first card dropped between the others", 0, 80, 1],
    ["the last card dropped above the first", 2, 5, 0],
    ["the last card dropped between the others", 2, 45, 1],
    ["a card dropped on its own place", 1, 60, 1],
  ])("%s", (_case, from, pointerY, place) => expect(droppedPlace(pointerY, middles, from)).toBe(place));
});
