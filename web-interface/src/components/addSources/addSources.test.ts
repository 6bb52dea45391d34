import { describe, expect, it } from "vitest";
import {
  addInTurn,
  addMediaFile,
  chosenImages,
  imageFailureKey,
  mediaExtensions,
  shapeSourceArgs,
  textSourceArgs,
  type MediaKind,
} from "./addSources";

describe("new text and shape sources", () => {
  it("adds text at size 100 in white", () =>
    expect(textSourceArgs("Hello")).toEqual({ args: { text: "Hello", fontSize: 100, fontColor: [255, 255, 255, 1] } }));
  it.each(["rectangle", "circle"] as const)("adds a white 100 x 100 %s with square corners", (shapeType) =>
    expect(shapeSourceArgs(shapeType)).toEqual({
      args: { shapeType, color: [255, 255, 255, 1], width: 100, height: 100, cornerRadius: 0 },
    }),
  );
});

describe("images from the picker", () => {
  it.each([
    ["nothing chosen", null, []],
    ["one path", "/home/a/cat.PNG", ["/home/a/cat.PNG"]],
    ["other files are left out", ["/a.jpg", "/b.gif", "/c.jpeg", 4], ["/a.jpg", "/c.jpeg"]],
    [
      "at most ten",
      Array.from({ length: 12 }, (_, i) => `/p${i}.png`),
      Array.from({ length: 10 }, (_, i) => `/p${i}.png`),
    ],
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
        if (path === "/b.png")
          throw {
            Generic: {
              NotFound: { errorCode: "NotFound", errorType: "Application", id: null, message: "Image file not found" },
            },
          };
        events.push(`end ${path}`);
      },
      (path, error) => events.push(`failed ${path} ${imageFailureKey(error)}`),
    );
    await Promise.resolve();
    expect(events).toEqual(["start /a.png"]);
    release();
    await adding;
    expect(events).toEqual([
      "start /a.png",
      "end /a.png",
      "start /b.png",
      "failed /b.png imageNotFound",
      "start /c.png",
      "end /c.png",
    ]);
  });

  // As the core answers them: tagged by the error's kind and variant.
  it.each([
    [
      {
        Generic: {
          NotFound: { errorCode: "NotFound", errorType: "Application", id: null, message: "Image file not found" },
        },
      },
      "imageNotFound",
    ],
    [
      {
        Graphics: {
          InvalidType: { errorCode: "InvalidType", errorType: "Graphics", id: null, message: "Unsupported image" },
        },
      },
      "invalidImageType",
    ],
    [
      {
        Generic: {
          Error: { errorCode: "Error", errorType: "Application", id: null, message: "Failed to create image form" },
        },
      },
      "failedAddImage",
    ],
    ["The loopback transport closed", "failedAddImage"],
  ])("a failure %j shows %s", (error, key) => expect(imageFailureKey(error)).toBe(key));
});

describe("a media file from the picker", () => {
  // Runs the entry with a picker that answers `picked` and a core that
  // answers `refusal` (or takes the file); what each step saw is kept.
  async function run(kind: MediaKind, picked: unknown, refusal?: unknown) {
    const seen = { pickerOptions: [] as unknown[], added: [] as unknown[], notices: [] as string[] };
    await addMediaFile(kind, "Media", {
      pick: async (options) => (seen.pickerOptions.push(options), picked),
      add: async (args) => {
        seen.added.push(args);
        if (refusal !== undefined) throw refusal;
      },
      failed: (key) => seen.notices.push(key),
    });
    return seen;
  }

  it.each([
    ["video", mediaExtensions.video],
    ["audio", ["mp3", "wav", "aac"]],
  ] as const)("offers one %s file at a time", async (kind, extensions) => {
    const { pickerOptions } = await run(kind, null);
    expect(pickerOptions).toEqual([
      { options: { multiple: false, filters: [{ name: "Media", extensions: [...extensions] }] } },
    ]);
  });

  it.each([
    ["cancelled", null],
    ["an empty answer", ""],
    ["a list", ["/a.mp4"]],
  ])("adds nothing when the picker gives %s", async (_name, picked) => {
    const { added, notices } = await run("video", picked);
    expect({ added, notices }).toEqual({ added: [], notices: [] });
  });

  // The file is sent whatever its name says: only the core's probe knows
  // whether it holds media.
  it("sends the picked path as a local file", async () => {
    const { added, notices } = await run("video", "/home/a/not really.mp4");
    expect({ added, notices }).toEqual({
      added: [{ filePath: "/home/a/not really.mp4", isRemote: false }],
      notices: [],
    });
  });

  it.each([
    [
      {
        Generic: { NotFound: { errorCode: "NotFound", errorType: "Application", id: null, message: "File not found" } },
      },
      "fileNotFound",
    ],
    [
      {
        Generic: {
          Error: { errorCode: "Error", errorType: "Application", id: null, message: "Failed to get media details" },
        },
      },
      "failedAddFile",
    ],
    ["The loopback transport closed", "failedAddFile"],
  ])("a refusal %j shows %s", async (refusal, key) => {
    const { notices } = await run("audio", "/song.mp3", refusal);
    expect(notices).toEqual([key]);
  });
});
