import { describe, expect, it } from "vitest";
import { addInTurn, chosenImages, imageFailureKey, shapeSourceArgs, textSourceArgs } from "./addSources";

describe("new text and shape sources", () => {
  it("adds text at size 100 in white", () => expect(textSourceArgs("Hello")).toEqual({ args: { text: "Hello", fontSize: 100, fontColor: [255, 255, 255, 1] } }));
  it.each(["rectangle", "circle"] as const)("adds a white 100 x 100 %s with square corners", (shapeType) =>
    expect(shapeSourceArgs(shapeType)).toEqual({ args: { shapeType, color: [255, 255, 255, 1], width: 100, height: 100, cornerRadius: 0 } }));
});

describe("images from the picker", () => {
  it.each([
    ["nothing chosen", null, []],
    ["one path", "/home/a/cat.PNG", ["/home/a/cat.PNG"]],
    ["other files are left out", ["/a.jpg", "/b.gif", "/c.jpeg", 4], ["/a.jpg", "/c.jpeg"]],
    ["at most ten", Array.from({ length: 12 }, (_, i) => `/p${i}.png`), Array.from({ length: 10 }, (_, i) => `/p${i}.png`)],
  ])("%s", (_name, answer, paths) => expect(chosenImages(answer)).toEqual(paths));

  it("adds them one after another and goes on after a failure", async () => {
    const events: string[] = [];
    let release!: () => void;
    const first = new Promise<void>((done) => (release = done));
    const adding = addInTurn(
      ["/a.png", "/b.png", "/c.png"],
      async (path) => {
        events.push(`start ${path}`);
        if (path === "/a.png") await first;
        if (path === "/b.png") throw { errorCode: "NotFound" };
        events.push(`end ${path}`);
      },
      (path, error) => events.push(`failed ${path} ${imageFailureKey(error)}`),
    );
    await Promise.resolve();
    expect(events).toEqual(["start /a.png"]);
    release();
    await adding;
    expect(events).toEqual(["start /a.png", "end /a.png", "start /b.png", "failed /b.png imageNotFound", "start /c.png", "end /c.png"]);
  });

  it.each([
    [{ errorCode: "NotFound" }, "imageNotFound"],
    [{ errorCode: "InvalidType" }, "invalidImageType"],
    [{ errorCode: "Error" }, "failedAddImage"],
    ["The loopback transport closed", "failedAddImage"],
  ])("a failure %j shows %s", (error, key) => expect(imageFailureKey(error)).toBe(key));
});
