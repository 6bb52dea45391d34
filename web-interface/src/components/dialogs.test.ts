import { describe, expect, it } from "vitest";
import { guestLink, placeholderName } from "./dialogs";

describe("the guest link", () => {
  it.each([
    ["https://quillmoor.example", "G1", null, "https://quillmoor.example/studio/G1"],
    ["https://quillmoor.example", "G1", "L1", "https://quillmoor.example/studio/G1?id=L1"],
    ["http://127.0.0.1:3040", "a/b?c", "x&y", "http://127.0.0.1:3040/studio/a%2Fb%3Fc?id=x%26y"],
  ])("%s %s %s", (website, guestLinkId, linkId, link) => expect(guestLink(website, guestLinkId, linkId)).toBe(link));
});

describe("the default name of a new guest", () => {
  const t = (key: string, values?: Record<string, unknown>) =>
    key === "guest" ? "Guest" : `Guest (${values?.number})`;
  it.each([
    [1, "Guest"],
    [2, "Guest (2)"],
    [7, "Guest (7)"],
  ])("guest %i", (n, name) => expect(placeholderName(t, n)).toBe(name));
});
