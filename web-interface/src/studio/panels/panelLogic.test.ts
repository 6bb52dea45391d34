import { describe, expect, it, vi } from "vitest";
import { panelScrolledPayload } from "./panelGeometry";
import {
  activityBars,
  barWidth,
  eased,
  keptReadings,
  meterBars,
  meterColor,
  meterColors,
  meterWidth,
  sameBars,
  settled,
} from "./meter";
import {
  activeBannerArgs,
  bannerArgs,
  chatMessageArgs,
  fontShownName,
  nameArgs,
  themeEdited,
  themeOf,
} from "./sidePanelArgs";
import {
  bannersOf,
  childNodes,
  guestsOf,
  guestsOutsideScene,
  mixerStrips,
  nestableScenes,
  onAir,
  scenesOf,
} from "../../model/studioModel";
import { throttle, type Clock } from "./throttle";
import { checkNumber, checkText, handedValue } from "../../components/values";

describe("typed values", () => {
  it.each([
    ["12", { ok: true, value: 12 }],
    [" -3.5 ", { ok: true, value: -3.5 }],
    [".5", { ok: true, value: 0.5 }],
    ["", { ok: false, reason: "valueNotNumber" }],
    ["1e3", { ok: false, reason: "valueNotNumber" }],
    ["0x10", { ok: false, reason: "valueNotNumber" }],
    ["Infinity", { ok: false, reason: "valueNotNumber" }],
    ["9".repeat(400), { ok: false, reason: "valueNotNumber" }],
    ["101", { ok: false, reason: "valueOutOfRange", values: { min: -10, max: 100 } }],
    ["-11", { ok: false, reason: "valueOutOfRange", values: { min: -10, max: 100 } }],
  ])("number %j", (typed, expected) => expect(checkNumber(typed, { min: -10, max: 100 })).toEqual(expected));

  it("refuses a fraction where a whole number is needed", () =>
    expect(checkNumber("2.5", { min: 0, max: 9, integer: true })).toEqual({ ok: false, reason: "valueNotWhole" }));

  it("counts characters, not code units, against a text's limit", () => {
    expect(checkText("😀".repeat(3), { maxLength: 3 })).toEqual({ ok: true, value: "😀😀😀" });
    expect(checkText("abcd", { maxLength: 3 })).toEqual({ ok: false, reason: "textTooLong", values: { limit: 3 } });
    expect(checkText("   ", { maxLength: 3, emptyReason: "nameEmpty" })).toEqual({ ok: false, reason: "nameEmpty" });
  });
});

describe("a control's value after the user handed it over", () => {
  // The studio the hand-over saw, and a later one.
  const before = { at: 1 };
  const later = { at: 2 };
  const handed = (answered: boolean) => ({ value: "New", over: "Old", studio: before, answered });
  it.each([
    ["nothing handed over", "Old", null, before, "Old"],
    ["waiting for the program", "Old", handed(false), before, "New"],
    ["a studio came, still without it", "Old", handed(false), later, "New"],
    ["answered, its studio not yet come", "Old", handed(true), before, "New"],
    ["answered, then a studio that kept the old value", "Old", handed(true), later, "Old"],
    ["the studio brought it", "New", handed(false), later, "New"],
    ["the studio shows something else", "Other", handed(false), later, "Other"],
  ])("%s: %s", (_case, shown, entry, studio, expected) => expect(handedValue(shown, entry, studio)).toBe(expected));
});

describe("the side panels' arguments", () => {
  it.each([
    ["  Breaking news ", false, { ok: true, value: { content: "Breaking news", bannerType: "banner" } }],
    ["Scrolling", true, { ok: true, value: { content: "Scrolling", bannerType: "ticker" } }],
    ["   ", false, { ok: false, reason: "bannerEmpty" }],
    ["x".repeat(501), true, { ok: false, reason: "textTooLong", values: { limit: 500 } }],
  ])("banner %j (ticker %s)", (content, ticker, expected) => expect(bannerArgs(content, ticker)).toEqual(expected));

  it("a click puts a banner on air, and takes the one on air off", () => {
    const banner = { id: "b1", content: "Hi", bannerType: "ticker" as const, sortOrder: 3 };
    expect(activeBannerArgs(banner, false, "scene")).toEqual({
      bannerId: "b1",
      bannerType: "ticker",
      sceneId: "scene",
    });
    expect(activeBannerArgs(banner, true, "scene")).toEqual({ bannerId: null, bannerType: "ticker", sceneId: "scene" });
  });

  it("sends chat as the host and refuses an empty message", () => {
    expect(chatMessageArgs(" hello ", "id1")).toEqual({
      ok: true,
      value: { payload: { id: "id1", displayName: "Host", text: "hello" } },
    });
    expect(chatMessageArgs("  ", "id1")).toEqual({ ok: false, reason: "chatEmpty" });
    expect(nameArgs("s", "")).toEqual({ ok: false, reason: "nameEmpty" });
  });

  // As the studio event gives it: the text colour the core derives comes first.
  const theme = themeOf({
    fontColor: [1, 1, 1],
    primaryColor: [0.1, 0.1, 0.3],
    variant: "bubble",
    fontName: "Inter",
    border: { enabled: false, width: 4, color: [0.1, 0.1, 0.3] },
    cornerRadius: 12,
    applyToMedia: false,
  });
  it("sends the whole theme back without the derived text colour", () => {
    expect(theme).toEqual({
      primaryColor: [0.1, 0.1, 0.3],
      variant: "bubble",
      fontName: "Inter",
      border: { enabled: false, width: 4, color: [0.1, 0.1, 0.3] },
      cornerRadius: 12,
      applyToMedia: false,
    });
    expect(themeOf(null).border).toEqual({ enabled: false, width: 0, color: [0, 0, 0] });
    // A colour of the wrong length is not sent back as it came.
    expect(themeOf({ primaryColor: [1, 1, 1, 1] }).primaryColor).toEqual([1, 1, 1]);
  });
  it.each([
    [
      { kind: "cornerRadius", cornerRadius: 540 },
      { ok: true, value: { ...theme, cornerRadius: 540 } },
    ],
    [
      { kind: "borderWidth", width: 12 },
      { ok: true, value: { ...theme, border: { ...theme.border, width: 12 } } },
    ],
    [
      { kind: "borderEnabled", enabled: true },
      { ok: true, value: { ...theme, border: { ...theme.border, enabled: true } } },
    ],
    [
      { kind: "borderWidth", width: NaN },
      { ok: false, reason: "valueOutOfRange", values: { min: 0, max: 200 } },
    ],
    [
      { kind: "cornerRadius", cornerRadius: 541 },
      { ok: false, reason: "valueOutOfRange", values: { min: 0, max: 540 } },
    ],
  ] as const)("theme edit %j", (edit, expected) => expect(themeEdited(theme, edit as never)).toEqual(expected));

  it.each([
    ["fr", "Police"],
    ["de", "Font"],
  ])("a font's name in %s", (language, name) =>
    expect(
      fontShownName(
        {
          localizedNames: [
            ["en", "Font"],
            ["fr", "Police"],
          ],
        },
        language,
      ),
    ).toBe(name),
  );
  it("a font without names is unknown", () => expect(fontShownName({ localizedNames: [] }, "en")).toBe("unknown"));
});

describe("the studio as the panels list it", () => {
  const graph = {
    sources: {
      s2: { id: "s2", type: "scene", name: "Second", sortOrder: 20, dynamic: false },
      s1: { id: "s1", type: "scene", name: "First", sortOrder: 10, dynamic: true },
      cam: {
        id: "cam",
        type: "devices",
        name: "Camera",
        clientId: "me",
        audio: { volume: 0.5, mute: false, deviceName: "Desk mic" },
      },
      guestCam: {
        id: "guestCam",
        type: "devices",
        name: "Ana's camera",
        clientId: "ana",
        audio: { volume: 1, mute: true, mutedByClientId: "ana" },
      },
      text: { id: "text", type: "text", name: "Title" },
      b1: { id: "b1", type: "banner" },
    },
    nodes: {
      n1: { id: "n1", sourceId: "cam", parentSourceId: "s1" },
      n2: { id: "n2", sourceId: "guestCam", parentSourceId: "s2" },
      n3: { id: "n3", sourceId: "guestCam", parentSourceId: "s1" },
      n4: { id: "n4", sourceId: "b1", parentSourceId: "s1" },
    },
  };

  it("lists scenes in ascending order", () =>
    expect(scenesOf(graph).map((s) => [s.name, s.dynamic])).toEqual([
      ["First", true],
      ["Second", false],
    ]));

  it("lists banners in ascending order and finds those on air in a scene", () => {
    const banners = bannersOf({
      b2: { id: "b2", content: "Two", bannerType: "ticker", sortOrder: 9 },
      b1: { id: "b1", content: "One", bannerType: "banner", sortOrder: 3 },
      bad: 7,
    });
    expect(banners.map((b) => b.id)).toEqual(["b1", "b2"]);
    expect([...onAir(childNodes(graph, "s1"), banners)]).toEqual(["b1"]);
    expect([...onAir(childNodes(graph, "s2"), banners)]).toEqual([]);
  });

  it("gives one mixer strip per source with audio", () => {
    const active = [
      { node: { id: "n1" }, source: graph.sources.cam },
      { node: { id: "n3" }, source: graph.sources.guestCam },
      { node: { id: "n5" }, source: graph.sources.cam },
      { node: { id: "n6" }, source: graph.sources.text },
    ];
    expect(mixerStrips(active as never)).toEqual([
      {
        sourceId: "cam",
        name: "Camera",
        volume: 0.5,
        mute: false,
        mutedByClientId: null,
        clientId: "me",
        microphone: "Desk mic",
      },
      {
        sourceId: "guestCam",
        name: "Ana's camera",
        volume: 1,
        mute: true,
        mutedByClientId: "ana",
        clientId: "ana",
        microphone: null,
      },
    ]);
  });

  it("lists the other participants with their sources, placed in the active scene first", () => {
    const clients = {
      me: { id: "me", displayName: "Me" },
      ana: { id: "ana", displayName: "Ana", displayNameHeadline: "Guest speaker" },
    };
    expect(guestsOf(clients, graph, "me", "s1")).toEqual([
      {
        clientId: "ana",
        name: "Ana",
        headline: "Guest speaker",
        sources: [{ sourceId: "guestCam", nodeId: "n3", name: "Ana's camera" }],
      },
    ]);
    expect(guestsOf(clients, graph, "me", "s2")[0].sources[0].nodeId).toBe("n2");
  });

  it("offers the invite dialog the guests a scene does not show yet: others' cameras and invited placeholders", () => {
    const studio = {
      sources: {
        ...graph.sources,
        s3: { id: "s3", type: "scene", name: "Third", sortOrder: 30 },
        invited: { id: "invited", type: "placeholder", name: "Invited" },
        unplaced: { id: "unplaced", type: "placeholder", name: "Nowhere" },
      },
      nodes: { ...graph.nodes, p: { id: "p", sourceId: "invited", parentSourceId: "s2" } },
    };
    const clients = { me: { id: "me", displayName: "Me" }, ana: { id: "ana", displayName: "Ana" } };
    const offered = (sceneId: string | undefined) =>
      guestsOutsideScene(clients, studio, "me", sceneId).map((g) => [g.sourceId, g.name]);
    expect(offered("s1")).toEqual([["invited", "Invited"]]);
    expect(offered("s2")).toEqual([]);
    expect(offered("s3")).toEqual([
      ["guestCam", "Ana: Ana's camera"],
      ["invited", "Invited"],
    ]);
    expect(offered(undefined)).toEqual([]);
  });

  // A shows B inside a layout; B shows C; D stands alone; E shows A.
  const nested = {
    sources: Object.fromEntries(
      ["A", "B", "C", "D", "E"].map((id, i) => [id, { id, type: "scene", name: id, sortOrder: i + 1 }]),
    ),
    nodes: {
      layout: { id: "layout", sourceId: "L", parentSourceId: "A" },
      ab: { id: "ab", sourceId: "B", parentSourceId: "L" },
      bc: { id: "bc", sourceId: "C", parentSourceId: "B" },
      ea: { id: "ea", sourceId: "A", parentSourceId: "E" },
    },
  };
  it.each([
    ["A", ["D"]],
    ["B", ["D"]],
    ["C", ["D"]],
    ["D", ["A", "B", "C", "E"]],
    ["E", ["D"]],
    [undefined, []],
  ])("offers to nest in scene %s only scenes neither shown in it nor showing it", (active, offered) =>
    expect(nestableScenes(nested, active).map((s) => s.id)).toEqual(offered),
  );
});

describe("the volume control's pace", () => {
  function fakeClock() {
    let now = 0;
    const timers: { at: number; run: () => void }[] = [];
    const clock: Clock = {
      now: () => now,
      setTimeout: (run, ms) => {
        const timer = { at: now + ms, run };
        timers.push(timer);
        return timer;
      },
      clearTimeout: (timer) => void timers.splice(timers.indexOf(timer as never), 1),
    };
    const advance = (ms: number) => {
      now += ms;
      for (const timer of timers.filter((t) => t.at <= now)) (timers.splice(timers.indexOf(timer), 1), timer.run());
    };
    return { clock, advance };
  }

  it("sends the first change at once and only the last of a burst after the remaining time", () => {
    const { clock, advance } = fakeClock();
    const sent = vi.fn();
    const volume = throttle(250, sent, clock);
    volume.push(0.1);
    expect(sent.mock.calls).toEqual([[0.1]]);
    advance(100);
    volume.push(0.2);
    advance(50);
    volume.push(0.3);
    expect(sent).toHaveBeenCalledTimes(1);
    advance(99);
    expect(sent).toHaveBeenCalledTimes(1);
    advance(1);
    expect(sent.mock.calls).toEqual([[0.1], [0.3]]);
    // The next change waits for a full interval after that send.
    volume.push(0.4);
    expect(sent).toHaveBeenCalledTimes(2);
    advance(250);
    expect(sent.mock.calls).toEqual([[0.1], [0.3], [0.4]]);
  });

  it("drops a waiting value when cancelled", () => {
    const { clock, advance } = fakeClock();
    const sent = vi.fn();
    const volume = throttle(250, sent, clock);
    volume.push(1);
    volume.push(2);
    volume.cancel();
    advance(1000);
    expect(sent.mock.calls).toEqual([[1]]);
  });
});

describe("level meters", () => {
  it.each([
    [0.75, meterColors.red],
    [0.7499, meterColors.orange],
    [0.6, meterColors.orange],
    [0.59, meterColors.green],
  ])("level %d is drawn %s", (level, color) => expect(meterColor(level)).toBe(color));

  it("sizes bars by channel count", () => {
    expect([barWidth(1), meterWidth(1)]).toEqual([16, 16]);
    expect([barWidth(2), meterWidth(2)]).toEqual([7, 16]);
  });

  it("moves the shown level 15 % of the way each frame and ignores bad readings", () => {
    expect(eased([0, 1], [1, 0])).toEqual([0.15, 0.85]);
    expect(eased([], [NaN])).toEqual([0]);
  });

  it("draws each channel's bar and decay line on whole pixel rows", () => {
    expect(meterBars({ peak: [0.5, 2], decay: [0.8] })).toEqual([
      { x: 0, width: 7, top: 60, decayTop: 24, color: meterColors.green },
      // Clamped to full scale; a channel without a decay reading has it at the bottom.
      { x: 9, width: 7, top: 0, decayTop: 120, color: meterColors.red },
    ]);
    const rowHeight = 1 / 120;
    const bars = (peak: number) => meterBars({ peak: [peak], decay: [0] });
    expect(sameBars(bars(0.5), bars(0.5 + rowHeight / 3))).toBe(true);
    expect(sameBars(bars(0.5), bars(0.5 + rowHeight))).toBe(false);
  });

  // A meter asks for frames until it settles: one that never did would
  // redraw the page at the display's rate for as long as a sound plays.
  it.each([
    ["a level", { peak: [0.42, 0.3], decay: [0.5, 0.4] }],
    ["a level just at the red mark", { peak: [0.75], decay: [0.75] }],
    ["silence after a level", { peak: [0, 0], decay: [0, 0] }],
  ])("settles on %s within a second of frames", (_, reading) => {
    let shown = { peak: [1, 1], decay: [1, 1] };
    let frames = 0;
    for (; !settled(shown, reading) && frames < 60; frames++)
      shown = { peak: eased(shown.peak, reading.peak), decay: eased(shown.decay, reading.decay) };
    expect(frames).toBeGreaterThan(1);
    expect(frames).toBeLessThan(60);
  });

  it("keeps the mean rms of the last three readings for a card's activity bars", () => {
    let kept: number[] = [];
    for (const rms of [[1, 1], [0.9, 0.3], [0.3], [0, 0.6], [2, -1]]) kept = keptReadings(kept, rms);
    // The last three: 0.3, 0.3 and 0.5 (each channel clamped to 0..1).
    expect(kept).toEqual([0.3, 0.3, 0.5]);
    const bars = activityBars(kept);
    const value = 1.1 / 3;
    [0.2, 0.6, 0.2].forEach((base, i) => expect(bars[i]).toBeCloseTo(base + value * (1 - base), 10));
  });

  it.each([
    [[], [0.2, 0.6, 0.2]],
    [
      [1, 1, 1],
      [1, 1, 1],
    ],
  ])("draws the activity bars of readings %j at %j", (kept, bars) => expect(activityBars(kept)).toEqual(bars));
});

describe("the panels' texts", () => {
  it("never replace a text the studio namespace already has", async () => {
    const { default: en } = await import("../../i18n/locales/en");
    const { panelTexts } = await import("../../i18n/locales/panels");
    expect(Object.keys(panelTexts.en).filter((key) => key in en.studio)).toEqual([]);
  });

  it.each(["es", "fr", "pt"] as const)("%s keeps the placeholders of every English text", async (language) => {
    const { panelTexts } = await import("../../i18n/locales/panels");
    const placeholders = (text: string) => [...text.matchAll(/{{(\w+)}}/g)].map((m) => m[1]).sort();
    for (const [key, translated] of Object.entries(panelTexts[language])) {
      expect(placeholders(translated as string), key).toEqual(
        placeholders(panelTexts.en[key as keyof typeof panelTexts.en]),
      );
    }
  });

  it("has a text for every reason a typed value is refused with", async () => {
    const { panelTexts } = await import("../../i18n/locales/panels");
    const reasons = [
      checkNumber("x", { min: 0, max: 1 }),
      checkNumber("0.5", { min: 0, max: 1, integer: true }),
      checkNumber("5", { min: 0, max: 1 }),
      checkText("xx", { maxLength: 1 }),
      bannerArgs("", false),
      chatMessageArgs("", "id"),
      nameArgs("id", ""),
    ].map((checked) => (checked.ok ? "accepted" : checked.reason));
    for (const reason of reasons) expect(panelTexts.en, reason).toHaveProperty(reason);
  });
});

describe("where a panel's previews lie", () => {
  const box = (y: number) => ({ x: 10, y, width: 100, height: 50, top: y, right: 110, bottom: y + 50, left: 10 });
  const viewport = { width: 1280, height: 800 };
  it("reports the previews that have a node and a box", () => {
    const payload = panelScrolledPayload("guestPanel", viewport, box(0), [
      { nodeId: "n1", sourceId: "s1", box: box(10) },
      { nodeId: null, sourceId: "s2", box: box(70) },
      { nodeId: "n3", sourceId: "s3", box: null },
    ]);
    expect(payload).toEqual({
      type: "elementsPanelScrolled",
      id: "guestPanel",
      viewport,
      panelBox: box(0),
      elements: [{ key: { canvasId: "guestPanel", nodeId: "n1", sourceId: "s1" }, canvasBox: box(10) }],
    });
  });
  it.each([
    ["the panel has no box", null, [{ nodeId: "n1", sourceId: "s1", box: box(10) }]],
    ["no element remains", box(0), [{ nodeId: null, sourceId: "s1", box: box(10) }]],
  ])("says nothing when %s", (_name, panel, elements) =>
    expect(panelScrolledPayload("guestPanel", viewport, panel, elements)).toBeNull(),
  );
});
