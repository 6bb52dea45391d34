import { describe, expect, it } from "vitest";
import { browserSourceRequest, checkBrowserSide } from "./browserSource";

describe("a browser side as typed", () => {
  it.each([
    ["1920", { value: 1920 }],
    [" 720 ", { value: 720 }],
    ["1", { value: 1 }],
    ["8192", { value: 8192 }],
    ["+640", { value: 640 }],
    ["007", { value: 7 }],
    ["", { fault: "required" }],
    ["   ", { fault: "required" }],
    ["0", { fault: "outOfRange" }],
    ["-5", { fault: "outOfRange" }],
    ["8193", { fault: "outOfRange" }],
    ["4294967297", { fault: "outOfRange" }],
    ["99999999999999999999999", { fault: "outOfRange" }],
    ["12.5", { fault: "notWhole" }],
    ["1e3", { fault: "notWhole" }],
    ["0x10", { fault: "notWhole" }],
    ["Infinity", { fault: "notWhole" }],
    ["NaN", { fault: "notWhole" }],
    ["1920px", { fault: "notWhole" }],
    ["１９２０", { fault: "notWhole" }],
  ])("%j", (text, expected) => expect(checkBrowserSide(text)).toEqual(expected));
});

describe("the browser-source request", () => {
  it.each([
    [
      "a trimmed address and whole sizes",
      { url: "  https://example.test/overlay  ", width: "1280", height: "720" },
      { args: { url: "https://example.test/overlay", width: 1280, height: 720 } },
    ],
    ["an empty address", { url: "  ", width: "1280", height: "720" }, { faults: { url: "required" } }],
    [
      "every field wrong at once",
      { url: "", width: "0", height: "1.5" },
      { faults: { url: "required", width: "outOfRange", height: "notWhole" } },
    ],
    [
      "a good address with one bad side",
      { url: "https://example.test", width: "1280", height: "" },
      { faults: { height: "required" } },
    ],
  ])("%s", (_case, fields, expected) => expect(browserSourceRequest(fields)).toEqual(expected));
});
