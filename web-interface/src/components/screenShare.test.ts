import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { screenCaptureSource, type ScreenCaptureSource } from "../ipc/schemas";
import {
  listScreens,
  normalizedScreenId,
  ScreenSourcePoller,
  shareRequest,
  thumbnailAddress,
  type ScreenKind,
  type ScreenListState,
} from "./screenShare";

const display = (id: string, name: string, more: Partial<ScreenCaptureSource> = {}): ScreenCaptureSource => ({
  type: "display",
  id,
  name,
  isActive: true,
  ...more,
});
const window_ = (id: string, name: string, more: Record<string, unknown> = {}): ScreenCaptureSource =>
  ({ type: "window", id, name, isActive: false, ...more }) as ScreenCaptureSource;

describe("the normalised identifier of a capture target", () => {
  it.each([
    ["a display: name and display id", display("63", "HDMI-1"), "hdmi-1-63"],
    [
      "runs of other characters become one dash, around trimmed parts",
      display(" 7 ", "  Built-in  Retina Display (2)  "),
      "built-in-retina-display-2--7",
    ],
    ["accents and capitals", display("1", "Écran Élevé"), "-cran-lev--1"],
    [
      "a window with its process: name and pid",
      window_("0x3a00007", "Terminal — bash", {
        windowInfo: { pid: 4242, executablePath: "/usr/bin/xterm", title: "bash" },
      }),
      "terminal-bash-4242",
    ],
    ["a window without process details keeps its own id", window_("58720263", "Terminal"), "terminal-58720263"],
    [
      "an application: name and pid",
      { type: "app", id: "901", name: "Firefox", isActive: true } as ScreenCaptureSource,
      "firefox-901",
    ],
  ])("%s", (_case, source, expected) => expect(normalizedScreenId(source)).toBe(expected));

  it("keeps two windows of one program with one title apart", () => {
    const ids = listScreens([window_("11", "Untitled"), window_("12", "Untitled")]).map((s) => s.normalizedId);
    expect(new Set(ids).size).toBe(2);
  });
});

describe("the listed order", () => {
  it("sorts by name without regard to case or accents, ties by identifier", () => {
    const names = listScreens([
      display("3", "zeta"),
      display("2", "Éditeur"),
      display("9", "alpha"),
      display("1", "Beta"),
      display("0", "editeur"),
    ]).map((s) => `${s.source.name}/${s.source.id}`);
    expect(names).toEqual(["alpha/9", "Beta/1", "editeur/0", "Éditeur/2", "zeta/3"]);
  });
});

describe("a thumbnail's address", () => {
  it.each([
    ["base64 text", "iVBORw0KGgo=", "data:image/png;base64,iVBORw0KGgo="],
    ["already a PNG data address", "data:image/png;base64,iVBORw0KGgo=", "data:image/png;base64,iVBORw0KGgo="],
    ["nothing", undefined, null],
    ["empty", "", null],
    ["an outside address is never loaded", "https://tracker.example/pixel.png", null],
    ["another data kind", "data:text/html;base64,PHNjcmlwdD4=", null],
    ["text that breaks out of the address", 'AAAA"onerror="x', null],
  ])("%s", (_case, thumbnail, expected) => expect(thumbnailAddress(thumbnail)).toBe(expected));
});

describe("the request that adds the chosen target", () => {
  it("sends the source as listed, without its thumbnail, with its normalised identifier", () => {
    const [listed] = listScreens([
      window_("77", "Editor", {
        thumbnail: "AAAA",
        windowInfo: { pid: 5, executablePath: "/bin/ed", title: "Editor" },
      }),
    ]);
    expect(shareRequest(listed, true, false)).toEqual({
      args: {
        info: {
          type: "window",
          id: "77",
          name: "Editor",
          isActive: false,
          windowInfo: { pid: 5, executablePath: "/bin/ed", title: "Editor" },
          normalizedId: "editor-5",
        },
        showCursor: true,
        enableAudio: false,
      },
    });
  });
});

describe("the answer form", () => {
  it.each([
    ["an application", { type: "app", id: "1", name: "x", isActive: true }, []],
    ["a display without details", { type: "display", id: "1", name: "x", isActive: true, thumbnail: null }, []],
    ["an unknown kind", { type: "tab", id: "1", name: "x", isActive: true }, ["/type: unknown type tab"]],
    ["a window without a name", { type: "window", id: "1", isActive: true }, ['/: missing property "name"']],
  ])("%s", (_case, value, lines) =>
    expect(screenCaptureSource.check(value).map((f) => `${f.path}: ${f.message}`)).toEqual(lines),
  );
});

describe("the poller of the dialog", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  // A core whose answers the test releases one by one.
  function fakeCore() {
    const requests: { kind: ScreenKind; answer: (list: ScreenCaptureSource[]) => void; fail: () => void }[] = [];
    const fetch = (kind: ScreenKind) =>
      new Promise<ScreenCaptureSource[]>((resolve, reject) =>
        requests.push({ kind, answer: resolve, fail: () => reject(new Error("refused")) }),
      );
    const states: ScreenListState[] = [];
    return { requests, fetch, states, onChange: (state: ScreenListState) => states.push(state) };
  }

  it("asks for displays 100 ms after opening, then 2 s after each answer", async () => {
    const core = fakeCore();
    const poller = new ScreenSourcePoller(core.fetch, core.onChange);
    await vi.advanceTimersByTimeAsync(99);
    expect(core.requests).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(core.requests.map((r) => r.kind)).toEqual(["display"]);
    // A slow enumeration is not asked again while it runs.
    await vi.advanceTimersByTimeAsync(5_000);
    expect(core.requests).toHaveLength(1);
    core.requests[0].answer([display("1", "B"), display("2", "a")]);
    await vi.advanceTimersByTimeAsync(1_999);
    expect(core.requests).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(core.requests).toHaveLength(2);
    expect(core.states.at(-1)?.screens.map((s) => s.source.name)).toEqual(["a", "B"]);
    poller.stop();
    core.requests[1].answer([]);
    await vi.advanceTimersByTimeAsync(10_000);
    // Nothing after closing: no new request, no change from the late answer.
    expect(core.requests).toHaveLength(2);
    expect(core.states.at(-1)?.screens).toHaveLength(2);
  });

  it("drops an answer for the kind shown before", async () => {
    const core = fakeCore();
    const poller = new ScreenSourcePoller(core.fetch, core.onChange);
    await vi.advanceTimersByTimeAsync(100);
    poller.setKind("window");
    await vi.advanceTimersByTimeAsync(100);
    expect(core.requests.map((r) => r.kind)).toEqual(["display", "window"]);
    core.requests[1].answer([window_("5", "Editor")]);
    core.requests[0].answer([display("1", "Screen")]);
    await vi.advanceTimersByTimeAsync(0);
    const last = core.states.at(-1)!;
    expect(last.kind).toBe("window");
    expect(last.screens.map((s) => s.source.name)).toEqual(["Editor"]);
    poller.stop();
  });

  it("keeps the shown list while its members stay, and takes each new thumbnail", async () => {
    const core = fakeCore();
    const poller = new ScreenSourcePoller(core.fetch, core.onChange);
    await vi.advanceTimersByTimeAsync(100);
    core.requests[0].answer([display("1", "Screen", { thumbnail: "AAAA" })]);
    await vi.advanceTimersByTimeAsync(2_000);
    const first = core.states.at(-1)!;
    core.requests[1].answer([display("1", "Screen", { thumbnail: "BBBB" })]);
    await vi.advanceTimersByTimeAsync(2_000);
    const second = core.states.at(-1)!;
    expect(second.screens).toBe(first.screens);
    expect(second.thumbnails).toEqual({ "screen-1": "data:image/png;base64,BBBB" });
    // A poll without a thumbnail keeps the last one; a new member replaces the list.
    core.requests[2].answer([display("1", "Screen"), display("2", "Second")]);
    await vi.advanceTimersByTimeAsync(0);
    const third = core.states.at(-1)!;
    expect(third.screens).not.toBe(first.screens);
    expect(third.thumbnails["screen-1"]).toBe("data:image/png;base64,BBBB");
    poller.stop();
  });

  it("reports a failed fetch, and recovers on the next answer", async () => {
    const core = fakeCore();
    const poller = new ScreenSourcePoller(core.fetch, core.onChange);
    await vi.advanceTimersByTimeAsync(100);
    core.requests[0].fail();
    await vi.advanceTimersByTimeAsync(0);
    expect(core.states.at(-1)).toMatchObject({ error: true, loading: false });
    await vi.advanceTimersByTimeAsync(2_000);
    core.requests[1].answer([display("1", "Screen")]);
    await vi.advanceTimersByTimeAsync(0);
    expect(core.states.at(-1)).toMatchObject({ error: false });
    poller.stop();
  });
});
