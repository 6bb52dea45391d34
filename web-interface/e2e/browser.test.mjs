// The interface in Chromium against the real program (loopback transport)
// and the local stand-in of the service.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  approveInBrowser,
  connectLoopback,
  halvesPicture,
  nextOpenedAddress,
  openInterface,
  pictureAt,
  requirements,
  screenshot,
  signInThroughBrowser,
  startAll,
  startProgram,
  stopAll,
  waitForOutput,
  writeArtefact,
} from "./support.mjs";

describe("the interface in a browser", { timeout: 540_000 }, () => {
  let xvfb, service, program, browser;
  let openedCount = 0;
  const pages = [];

  before(async (t) => {
    if (!requirements(t)) return;
    ({ xvfb, service, program, browser } = await startAll({ studioFromService: true }));
  });

  after(async () => {
    for (const page of pages)
      await writeArtefact(`console-${pages.indexOf(page)}.txt`, page.consoleLines.join("\n")).catch(() => undefined);
    await stopAll({ xvfb, service, program, browser });
  });

  const open = async (options) => {
    const page = await openInterface(browser, program, service, options);
    pages.push(page);
    return page;
  };

  const signIn = (page) => signInThroughBrowser(page, program, openedCount++);

  it("starts, initialises through the program and sends a signed-out user to the sign-in screen", async (t) => {
    if (!program) return t.skip();
    const page = await open();
    await page.waitForURL("**/login");
    await page.getByRole("button", { name: "Log in with Google" }).waitFor();
    // get_system_info answered through the program's loopback transport.
    const os = await page.waitForFunction(() => document.documentElement.getAttribute("data-target-os"));
    assert.ok(["Windows", "MacOS", "Unsupported"].includes(await os.jsonValue()));
    assert.equal(await page.evaluate(() => document.getElementById("root").classList.contains("ready")), true);
    await page.waitForFunction(() => !document.getElementById("native-loading"));
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), "dark");
    // The glow lies behind the sign-in card.
    const glow = await page.evaluate(async () => {
      const login = document.querySelector(".login-screen");
      const picture = new Image();
      picture.src = getComputedStyle(login).backgroundImage.match(/url\("?([^")]+)"?\)/)?.[1];
      await picture.decode();
      const canvas = Object.assign(document.createElement("canvas"), { width: 64, height: 64 });
      const context = canvas.getContext("2d");
      context.drawImage(picture, 0, 0, 64, 64);
      const [, , blue, alpha] = context.getImageData(32, 8, 1, 1).data;
      return { size: [picture.naturalWidth, picture.naturalHeight], blue, alpha };
    });
    assert.deepEqual(glow.size, [1200, 720]);
    assert.ok(glow.alpha > 60 && glow.blue > 200, JSON.stringify(glow));
    await screenshot(page, "login");
    // A guarded screen sends a signed-out user to the sign-in screen.
    await page.goto("http://localhost:1420/recordings");
    await page.waitForURL("**/login");
  });

  // Where no browser can be opened (the desktop has no program registered
  // for web addresses), the user is shown the sign-in address to open by
  // hand, can copy it, and signs in with it; the program logs a warning.
  it("shows the sign-in address to open by hand where no browser is registered, and signs in with it", async (t) => {
    if (!program) return t.skip();
    // Against the suite's service, as its page is: the studio the user
    // lands in is joined there, and the program then ends joined.
    const bare = await startProgram(xvfb.display, service, { bareDesktop: true });
    try {
      // The page's copy to this program's clipboard, with the program's answer.
      let copied;
      const copy = new Promise((done) => (copied = done));
      const page = await openInterface(browser, bare, service, {
        routeSocket: (socket) => {
          const server = socket.connectToServer();
          let asked;
          socket.onMessage((text) => {
            const message = JSON.parse(String(text));
            if (Array.isArray(message) && message[1] === "plugin:clipboard-manager|write_text")
              asked = { id: message[0], args: typeof message[2] === "string" ? JSON.parse(message[2]) : message[2] };
            server.send(text);
          });
          server.onMessage((text) => {
            const frame = JSON.parse(String(text));
            if (asked && frame.id === asked.id) copied({ args: asked.args, answer: frame });
            socket.send(text);
          });
        },
      });
      pages.push(page);
      await page.waitForURL("**/login");
      await page.getByRole("button", { name: "Log in with Google" }).click();
      const shown = page.getByRole("textbox", { name: "Sign-in address" });
      await shown.waitFor();
      assert.match(await page.getByRole("alert").textContent(), /No browser opened/);
      const address = new URL(await shown.inputValue());
      assert.equal(address.pathname, "/app-auth-redirect");
      assert.equal(address.searchParams.get("method"), "google");
      assert.match(address.searchParams.get("challenge"), /^[0-9a-f]{64}$/);
      // The desktop's own refusal, kept above debug level; the address (its
      // challenge) stays out of the log.
      await waitForOutput(bare, /warning webview::plugins::opener: Nothing opened an address: Operation not supported/);
      assert.doesNotMatch(bare.output, new RegExp(address.searchParams.get("challenge")));
      await screenshot(page, "login-by-hand");

      // Copied to the program's clipboard as shown.
      await page.getByRole("button", { name: "Copy address" }).click();
      const { args, answer } = await copy;
      assert.equal(args.text, address.toString());
      assert.equal(answer.ok, true, JSON.stringify(answer));

      // Opened by hand, it signs the user in.
      await approveInBrowser(address);
      await page.waitForURL("**/studio");
    } finally {
      const status = await bare.cleanup();
      assert.equal(status, 0, bare.output.slice(-4000));
    }
  });

  it("signs in through the system browser and comes back to the studio", async (t) => {
    if (!program) return t.skip();
    const page = await open();
    await page.waitForURL("**/login");
    await signIn(page);
    await page.getByTestId("scenes-panel").waitFor();
    await screenshot(page, "studio");
    // The session token stays in the program: not in the page's storage, address or console.
    const stored = await page.evaluate(
      () => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }) + location.href,
    );
    assert.doesNotMatch(stored, /[0-9a-f]{64}/);
    assert.ok(!page.consoleLines.some((line) => /Bearer|[0-9a-f]{64}/.test(line)), page.consoleLines.join("\n"));
    // A signed-in user who opens the sign-in screen is sent to the studio.
    await page.goto("http://localhost:1420/login");
    await page.waitForURL("**/studio");
  });

  it("draws the empty-list illustration over an empty list's text", async (t) => {
    if (!program) return t.skip();
    const page = await open({ path: "/stream-history" });
    const empty = page.getByTestId("empty-list");
    await empty.getByText("No ended streams yet").waitFor();
    await page.waitForFunction(() => document.querySelector("[data-testid=empty-list] img")?.complete === true);
    // Drawn, not a broken picture: it has its size and paints some of its pixels.
    const drawn = await empty.locator("img").evaluate((img) => {
      const canvas = Object.assign(document.createElement("canvas"), { width: 160, height: 120 });
      const context = canvas.getContext("2d");
      context.drawImage(img, 0, 0, 160, 120);
      const alpha = context.getImageData(0, 0, 160, 120).data.filter((_, i) => i % 4 === 3);
      return { size: [img.naturalWidth, img.naturalHeight], painted: alpha.filter((a) => a > 0).length };
    });
    assert.deepEqual(drawn.size, [160, 120]);
    assert.ok(drawn.painted > 160 * 120 * 0.2, JSON.stringify(drawn));
    await screenshot(page, "empty-history");
  });

  it("loads the signed-in user's studio from the service and shows its scene", async (t) => {
    if (!program) return t.skip();
    const page = await open({ path: "/studio" });
    // A new studio, joined through the service's multiplayer socket.
    await page.getByTestId("scenes-panel").getByText("Dynamic Scene", { exact: true }).waitFor({ timeout: 60_000 });
    assert.equal(await page.getByTestId("scenes-panel").locator(".panel-error").count(), 0);
    await screenshot(page, "studio-loaded");
  });

  // The suite's program checks a network address where nothing answers, as
  // on a machine without internet: every check fails. The studio says what
  // the last check found, and the log says it once while it lasts.
  it("says what the offline network check found, and logs its failure once", async (t) => {
    if (!program) return t.skip();
    const page = await open({ path: "/studio" });
    const core = await connectLoopback(program.endpoint, ["network_strength"]);
    try {
      // Two more checks, ten seconds apart.
      for (let check = 0; check < 2; check++) {
        const strength = await core.nextEvent("network_strength", 30_000, () => true, core.received.length);
        assert.deepEqual(strength, { quality: "disconnected", rtt: null });
      }
      const status = page.getByTestId("network-status");
      await status.getByText("Network: the check got no answer").waitFor();
      assert.match(await status.getAttribute("title"), /^Last checked at \d/);
      assert.equal(program.output.match(/Failed to measure round trip time/g)?.length, 1, program.output.slice(-4000));
      // A check that is answered shows the round trip it measured.
      const emitted = await core.call("plugin:event|emit", {
        event: "network_strength",
        payload: JSON.stringify({ quality: "good", rtt: 142.0 }),
      });
      assert.equal(emitted.ok, true, JSON.stringify(emitted));
      await status.getByText("Network: good (142 ms)").waitFor();
    } finally {
      core.socket.close();
    }
  });

  // The user must see a command the program refuses. A video file that holds
  // no video looks like any other to the page: only the program, probing the
  // file, finds out, and the page must show its refusal.
  it("shows a command the program refuses to the user", async (t) => {
    if (!program) return t.skip();
    const page = await open({ path: "/studio" });
    await page.getByTestId("scenes-panel").getByText("Dynamic Scene", { exact: true }).waitFor({ timeout: 60_000 });
    const notAVideo = join(program.home, "holiday clip.mp4");
    await writeFile(notAVideo, "These bytes hold no video.\n".repeat(64));
    await program.answerDialogs({ paths: [notAVideo] });
    const logged = page.waitForEvent("console", {
      predicate: (message) => message.text().startsWith("Failed to invoke add_file_source"),
      timeout: 30_000,
    });
    // Awaited below; a step failing first must not leave it unhandled.
    logged.catch(() => undefined);
    try {
      await page.getByRole("button", { name: "Add source" }).click();
      await page.getByRole("dialog", { name: "Add source" }).getByRole("menuitem", { name: "Video file" }).click();
      await page.getByTestId("toast-error").getByText("Failed to add file source").waitFor();
    } finally {
      await program.answerDialogs({});
    }
    await screenshot(page, "refused-command");
    // The console line carries the program's own reason, as it answered it.
    const refusal = await (await logged).args()[1].jsonValue();
    assert.deepEqual(refusal, {
      Generic: {
        Error: { errorCode: "Error", errorType: "Application", id: null, message: "Failed to get media details" },
      },
    });
  });

  it("switches language, keeps the choice, and starts in the system's language", async (t) => {
    if (!program) return t.skip();
    const page = await open({ path: "/account" });
    await page.getByRole("heading", { name: "Account Settings" }).waitFor();
    await screenshot(page, "account");
    await page.getByTestId("language").selectOption("fr");
    await page.getByRole("heading", { name: "Paramètres du compte" }).waitFor();
    await page.reload();
    await page.getByRole("heading", { name: "Paramètres du compte" }).waitFor();
    await page.getByTestId("language").selectOption("en");
    await page.getByRole("heading", { name: "Account Settings" }).waitFor();

    const canadian = await open({ path: "/account", locale: "fr-CA" });
    await canadian.getByRole("heading", { name: "Paramètres du compte" }).waitFor();
    const japanese = await open({ path: "/account", locale: "ja-JP" });
    await japanese.getByRole("heading", { name: "Account Settings" }).waitFor();
  });

  it("gets the team events it missed while its socket was down", async (t) => {
    if (!program) return t.skip();
    const page = await open({ path: "/destinations" });
    await page.getByRole("heading", { name: "Destinations" }).waitFor();
    const before = await service.control("state");
    const teamKey = Object.keys(before.subscriptions).find((key) => key.startsWith("team:"));
    assert.ok(teamKey, JSON.stringify(before));

    const dropped = await service.control("drop-subscriptions", {});
    assert.ok(dropped.dropped >= 1);
    // Connected while the socket is down: the event waits in the service.
    await page.getByRole("link", { name: "Add destination" }).click();
    await page.getByRole("button", { name: "Connect Twitch" }).click();
    const address = await nextOpenedAddress(program, openedCount++);
    assert.equal(address.pathname, "/oauth-start");
    assert.equal(address.searchParams.get("platform"), "twitch");
    assert.equal(address.searchParams.get("reason"), "destination");
    const connected = await fetch(address);
    assert.equal(connected.status, 200);

    // Back to the list without reloading: the new destination can only have
    // come through the reopened subscription.
    await page.getByRole("link", { name: "Destinations", exact: true }).click();
    await page.getByTestId("destination").filter({ hasText: "Local twitch account" }).waitFor();
    await screenshot(page, "destinations");
    const after = await service.control("state");
    assert.ok(after.subscriptions[teamKey] >= 1, JSON.stringify(after));
  });

  it("shows names from the service as text, never as markup", async (t) => {
    if (!program) return t.skip();
    const page = await open({ path: "/destinations/add/customRtmp" });
    const name = '<img src=x onerror="window.injected=1">';
    await page.locator("input[name=ingestionAddress]").fill("ftp://example.test/live");
    await page.getByRole("button", { name: "Save destination" }).click();
    await page.getByText("Enter an address starting with rtmp:// or rtmps://").waitFor();
    await page.getByText("This field is required").first().waitFor();
    await page.locator("input[name=ingestionAddress]").fill("rtmp://example.test/live");
    await page.locator("input[name=streamKey]").fill("live_SECRETKEY");
    await page.locator("input[name=displayName]").fill(name);
    await page.getByRole("button", { name: "Save destination" }).click();
    await page.waitForURL("**/destinations");
    await page.getByTestId("destination").filter({ hasText: name }).waitFor();
    assert.equal(await page.evaluate(() => window.injected), undefined);
    assert.equal(await page.locator(".destinations-screen img").count(), 0);
    assert.ok(!page.consoleLines.some((line) => line.includes("SECRETKEY")), page.consoleLines.join("\n"));
  });

  // Connected one after another in an order that is not the list's, each
  // arriving through the team's socket while the list is shown.
  it("lists the destinations by platform and its type, then by their age", async (t) => {
    if (!program) return t.skip();
    const page = await open({ path: "/destinations" });
    await page.getByRole("heading", { name: "Destinations" }).waitFor();
    const connected = [
      { platform: "customrtmp", displayName: "Order rtmp" },
      { platform: "twitch", displayName: "Order twitch" },
      { platform: "youtube", displayName: "Order youtube older" },
      { platform: "facebook", platformType: "page", displayName: "Order facebook page" },
      { platform: "facebook", platformType: "profile", displayName: "Order facebook profile" },
      { platform: "youtube", displayName: "Order youtube newer" },
    ];
    for (const destination of connected) {
      await service.control("destinations", destination);
      await page.getByTestId("destination").filter({ hasText: destination.displayName }).waitFor();
    }
    const shown = (await page.getByTestId("destination").locator(".name").allTextContents()).filter((name) =>
      name.startsWith("Order "),
    );
    assert.deepEqual(shown, [
      "Order youtube older",
      "Order youtube newer",
      "Order facebook profile",
      "Order facebook page",
      "Order twitch",
      "Order rtmp",
    ]);
  });

  // Typed as fast as a person or a tool can, moving on with Tab: each field
  // keeps exactly its own text.
  it("keeps what is typed at full speed in every field of the destination and stream forms", async (t) => {
    if (!program) return t.skip();
    const typeAcross = async (page, texts, delay) => {
      for (const [index, text] of texts.entries()) {
        if (text === null) await page.keyboard.press("Tab", { delay });
        else await page.keyboard.type(text, { delay });
        if (index < texts.length - 1 && text !== null) await page.keyboard.press("Tab", { delay });
      }
    };
    for (const delay of [0, 5]) {
      const page = await open({ path: "/destinations/add/customRtmp" });
      const fields = {
        ingestionAddress: `rtmp://ingest-${delay}.example.test:1935/live/app`,
        streamKey: `key_${delay}_ABCdef-0123456789`,
        displayName: `Studio feed ${delay} (backup)`,
        ingestionUsername: `user.${delay}@example.test`,
        ingestionPassword: `pa55-${delay}-word!`,
      };
      const input = (name) => page.locator(`input[name=${name}]`);
      await page.getByRole("checkbox", { name: "I have a server username and password" }).check();
      await input("ingestionAddress").click();
      // The check box stands between the display name and the username.
      await typeAcross(
        page,
        [
          fields.ingestionAddress,
          fields.streamKey,
          fields.displayName,
          null,
          fields.ingestionUsername,
          fields.ingestionPassword,
        ],
        delay,
      );
      for (const [name, text] of Object.entries(fields))
        assert.equal(await input(name).inputValue(), text, `${name}, typed ${delay} ms a key`);
      const sent = page.waitForRequest(
        (r) => r.method() === "POST" && new URL(r.url()).pathname.endsWith("/destinations"),
      );
      await page.getByRole("button", { name: "Save destination" }).click();
      const body = (await sent).postDataJSON();
      for (const [name, text] of Object.entries(fields))
        assert.equal(body[name], text, `${name} sent: ${JSON.stringify(body)}`);
      await page.waitForURL("**/destinations");
      await page.getByTestId("destination").filter({ hasText: fields.displayName }).waitFor();
    }

    // The stream setup's forms: a title and a description for each checked destination.
    await service.control("destinations", { platform: "youtube", displayName: "Typing test channel" });
    const page = await open({ path: "/studio" });
    const setup = page.getByTestId("stream-setup");
    for (const delay of [0, 5]) {
      await page.getByTestId("live-controls").getByRole("button", { name: "Setup stream" }).click();
      const youtube = setup.getByTestId("destination-form").filter({ hasText: "Typing test channel" });
      const rtmp = setup.getByTestId("destination-form").filter({ hasText: "Studio feed 0 (backup)" });
      await youtube.getByRole("checkbox").check();
      await rtmp.getByRole("checkbox").check();
      const texts = {
        title: `Evening show ${delay}: part one & two`,
        description: `What we talk about tonight, ${delay} ms a key.`,
        rtmpTitle: `Backup feed title ${delay}`,
      };
      await youtube.locator("input[name=title]").click();
      await typeAcross(page, [texts.title, texts.description], delay);
      await rtmp.locator("input[name=title]").click();
      await page.keyboard.type(texts.rtmpTitle, { delay });
      assert.equal(await youtube.locator("input[name=title]").inputValue(), texts.title);
      assert.equal(await youtube.locator("textarea[name=description]").inputValue(), texts.description);
      assert.equal(await rtmp.locator("input[name=title]").inputValue(), texts.rtmpTitle);
      await page.getByRole("dialog", { name: "Setup stream" }).getByRole("button", { name: "Close" }).click();
      await setup.waitFor({ state: "detached" });
    }
  });

  it("shows a docked panel alone, and nothing for an unknown one", async (t) => {
    if (!program) return t.skip();
    const panel = await open({ path: "/?panel=true&id=sources" });
    const shown = panel.getByTestId("panel-sources");
    await shown.getByRole("heading", { name: "Sources" }).waitFor();
    assert.equal(await panel.getByTestId("title-bar").count(), 0);
    // The panel follows the studio: a source added elsewhere gets its card,
    // and the card's menu acts on the program's studio.
    const core = await connectLoopback(program.endpoint);
    try {
      const added = await core.call("add_text_source", {
        args: { text: "Alone in its panel", fontSize: 100, fontColor: [255, 255, 255, 1] },
      });
      assert.equal(added.ok, true, JSON.stringify(added));
    } finally {
      core.socket.close();
    }
    // The studio holds no other text: its card is the new one.
    const card = shown.getByTestId("source-card").filter({ hasText: "Text" });
    await card.waitFor({ timeout: 30_000 });
    assert.equal(await shown.getByRole("heading").count(), 1);
    await card.getByRole("button", { name: "Actions of Text" }).click();
    await card.getByRole("menuitem", { name: "Hide" }).click();
    await shown.locator(".source-card.hidden-node").filter({ hasText: "Text" }).waitFor();
    await card.getByRole("button", { name: "Actions of Text" }).click();
    await card.getByRole("menuitem", { name: "Remove" }).click();
    await card.waitFor({ state: "detached" });
    const unknown = await open({ path: "/?panel=true&id=stage" });
    await unknown.waitForFunction(() => document.getElementById("root").classList.contains("ready"));
    assert.equal(await unknown.evaluate(() => document.getElementById("root").textContent), "");
    if (!unknown.consoleLines.includes("error: Panel not found")) {
      await unknown.waitForEvent("console", {
        predicate: (message) => message.text() === "Panel not found",
        timeout: 10_000,
      });
    }
  });

  it("swallows Backspace outside text fields, so it never goes back", async (t) => {
    if (!program) return t.skip();
    const page = await open({ path: "/account" });
    await page.getByRole("heading", { name: "Account Settings" }).waitFor();
    await page.getByRole("link", { name: "Billing" }).click();
    await page.waitForURL("**/account/billing");
    await page.locator("body").click({ position: { x: 600, y: 700 } });
    const swallowed = await page.evaluate(() => {
      const event = new KeyboardEvent("keydown", { key: "Backspace", bubbles: true, cancelable: true });
      document.body.dispatchEvent(event);
      return event.defaultPrevented;
    });
    assert.equal(swallowed, true);
    const inField = await page.evaluate(() => {
      const input = document.createElement("input");
      document.body.append(input);
      const event = new KeyboardEvent("keydown", { key: "Backspace", bubbles: true, cancelable: true });
      input.dispatchEvent(event);
      input.remove();
      return event.defaultPrevented;
    });
    assert.equal(inField, false);
  });

  it("marks current disruptions from the status page until they are seen", async (t) => {
    if (!program) return t.skip();
    await service.control("incidents", {
      incidents: [
        {
          id: "inc1",
          name: "Ingest <i>slow</i>",
          current_worst_impact: "degraded_performance",
          affected_components: [{ name: "Twitch" }],
          last_update_message: "Looking into it",
          last_update_at: "2026-12-17T10:00:00Z",
        },
      ],
    });
    const page = await open({ path: "/studio" });
    const alerts = page.getByRole("button", { name: /Service status/ });
    await alerts.locator(".badge", { hasText: "1" }).waitFor();
    assert.match(await alerts.getAttribute("class"), /unseen/);
    await alerts.click();
    await page.waitForFunction(() => !document.querySelector(".alerts").classList.contains("unseen"));
    await service.control("incidents", { incidents: [] });
  });

  it("shows the selected stream's comments as text, once each, and sends, bans and deletes", async (t) => {
    if (!program) return t.skip();
    // Only this page may follow the stream, so that the service's first
    // engagement socket for it is this page's.
    for (const earlier of pages) await earlier.close();
    const page = await open({ path: "/studio" });
    const panel = page.getByTestId("comments-panel");
    const youtube = await service.control("destinations", { platform: "youtube" });
    const cast = await service.control("casts", { title: "Comments", destinationIds: [youtube.id], select: true });
    const [feed] = cast.feeds;
    const name = '<img src=x onerror="window.injected=1">';
    const delivery = {
      castId: cast.id,
      id: "e".repeat(24),
      body: {
        type: "comments",
        comments: [
          {
            id: "c".repeat(24),
            castId: cast.id,
            feedId: feed.id,
            destinationId: youtube.id,
            platform: "youtube",
            author: { id: "viewer1", name },
            type: "text",
            fragments: [{ type: "text", text: "<b>bold?</b>" }],
            createdAt: Date.now(),
          },
        ],
      },
    };
    assert.equal((await service.control("engagement", delivery)).delivered, 1);
    assert.equal((await service.control("engagement", delivery)).delivered, 1);
    const viewer = panel.getByTestId("comment").filter({ hasText: name });
    await viewer.waitFor();
    assert.equal(await panel.getByTestId("comment").filter({ hasText: "<b>bold?</b>" }).count(), 1);
    assert.equal(await page.evaluate(() => window.injected), undefined);
    assert.equal(await panel.locator("img, b").count(), 0);

    const box = panel.locator("textarea[name=comment]");
    await box.fill("x".repeat(300));
    await panel.getByRole("button", { name: "Send" }).click();
    await panel.getByText("Comments can have at most 200 characters here").waitFor();
    await box.fill("  Hello from the studio  ");
    await panel.getByRole("button", { name: "Send" }).click();
    const mine = panel.getByTestId("comment").filter({ hasText: "Hello from the studio" });
    await mine.waitFor();
    await screenshot(page, "comments");
    // The answer and the socket both bring the posted comment: shown once.
    assert.equal(await mine.count(), 1);

    await viewer.getByRole("button", { name: "Comment actions" }).click();
    await viewer.getByRole("menuitem", { name: "Ban" }).click();
    await viewer.waitFor({ state: "detached" });
    await mine.getByRole("button", { name: "Comment actions" }).click();
    await mine.getByRole("menuitem", { name: "Delete" }).click();
    await mine.waitFor({ state: "detached" });
  });

  it("uploads the square of a picture the user cropped as an avatar, chooses it, and deletes it", async (t) => {
    if (!program) return t.skip();
    const page = await open({ path: "/account" });
    const avatars = page.getByTestId("avatars");
    await avatars.getByRole("button", { name: "Default avatar" }).waitFor();
    // 640 x 360: red on the left half, blue on the right.
    const picture = await halvesPicture(page, 640, 360, "image/png");
    await avatars
      .locator("input[name=avatar]")
      .setInputFiles({ name: "wide picture.png", mimeType: "image/png", buffer: picture });
    // The centred square would take both colours: the user keeps a smaller one at the left edge.
    const cropper = avatars.getByRole("group", { name: "Crop the picture" });
    await cropper.getByLabel("Zoom").fill("2");
    await cropper.getByLabel("Horizontal position").fill("0");
    await screenshot(page, "account-avatar-crop");
    await cropper.getByRole("button", { name: "Use picture" }).click();
    const mine = avatars.getByRole("button", { name: "wide picture", exact: true });
    await mine.waitFor();
    assert.equal(await mine.getAttribute("aria-pressed"), "true");
    const shown = page.getByTestId("account-avatar");
    await page.waitForFunction(() => document.querySelector("img[data-testid=account-avatar]")?.complete === true);
    assert.deepEqual(await shown.evaluate((img) => [img.naturalWidth, img.naturalHeight]), [256, 256]);
    await screenshot(page, "account-avatar");
    // The uploaded picture, read where the service keeps it: red all over.
    const { colours } = await pictureAt(page.context(), await shown.getAttribute("src"), [
      [4, 4],
      [-5, 4],
      [4, -5],
      [-5, -5],
      [128, 128],
    ]);
    for (const [r, g, b] of colours) assert.ok(r > 200 && g < 60 && b < 60, JSON.stringify(colours));

    await avatars
      .locator("input[name=avatar]")
      .setInputFiles({ name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("not a picture") });
    await avatars.getByText("Choose a JPEG, WebP or PNG picture").waitFor();

    await avatars.getByRole("button", { name: "Delete wide picture" }).click();
    await mine.waitFor({ state: "detached" });
    assert.equal(await avatars.getByRole("button", { name: "Default avatar" }).getAttribute("aria-pressed"), "true");
    assert.equal(await page.evaluate(() => localStorage.getItem("selectedAvatarId")), "default");
  });

  it("opens and closes dialogs through the program's modal event: the guest invitation, deleting a destination", async (t) => {
    if (!program) return t.skip();
    const page = await open({ path: "/studio" });
    await page.getByRole("button", { name: "Add source" }).click();
    await page.getByRole("dialog", { name: "Add source" }).getByRole("menuitem", { name: "Guest" }).click();
    const invite = page.getByRole("dialog", { name: "Invite Guest" });
    await invite.waitFor();
    assert.equal(await page.getByRole("dialog", { name: "Add source" }).count(), 0);
    const link = invite.getByTestId("guest-link");
    const shared = new URL(await link.textContent());
    assert.match(shared.pathname, /^\/studio\/[A-Za-z0-9]+$/);
    assert.equal(shared.searchParams.get("id"), null);
    await invite.locator("input[name=unique]").check();
    assert.match(new URL(await link.textContent()).searchParams.get("id"), /^[A-Za-z0-9]{24}$/);
    await invite.locator("input[name=name]").fill("Invited guest");
    await screenshot(page, "invite-guest");
    // Closing goes through the program's modal event like opening.
    await invite.getByRole("button", { name: "Close" }).click();
    await invite.waitFor({ state: "detached" });

    const rtmp = await service.control("destinations", { platform: "customrtmp", displayName: "To be deleted" });
    await page.goto(new URL("/destinations", page.url()).toString());
    const row = page.getByTestId("destination").filter({ hasText: "To be deleted" });
    await row.getByRole("button", { name: "Delete" }).click();
    const confirm = page.getByRole("dialog", { name: "Delete destination" });
    await confirm.getByText("Are you sure you want to delete the following Custom RTMP destination?").waitFor();
    await screenshot(page, "delete-destination");
    await confirm.getByRole("button", { name: "Delete" }).click();
    await row.waitFor({ state: "detached" });
    assert.ok(!(await service.control("state")).destinations.includes(rtmp.id));
  });

  it("lists the team's local recordings from the program's database, newest first", async (t) => {
    if (!program) return t.skip();
    const team = await (await fetch(`${service.url}/__control/state`)).json();
    const teamId = Object.keys(team.subscriptions)
      .find((key) => key.startsWith("team:"))
      ?.slice(5);
    assert.ok(teamId, JSON.stringify(team));
    const core = await connectLoopback(program.endpoint);
    const db = "sqlite:app.db";
    assert.equal((await core.call("plugin:sql|load", { db })).ok, true);
    const insert = (id, title, endedAt, team) =>
      core.call("plugin:sql|execute", {
        db,
        query:
          "INSERT INTO recordings (id, title, file_path, duration_ms, started_at, ended_at, studio_id, team_id) VALUES ($1, $2, $3, 1000, $4, $4, 's', $5)",
        values: [id, title, `/tmp/${id}.mp4`, endedAt, team],
      });
    for (const row of [
      ["r1", "Older <b>one</b>", 10, teamId],
      ["r2", "Newer one", 20, teamId],
      ["r3", "Another team's", 30, "other"],
    ]) {
      const inserted = await insert(...row);
      assert.equal(inserted.ok, true, JSON.stringify(inserted));
    }
    core.socket.close();
    const page = await open({ path: "/recordings" });
    await page.getByTestId("recording").first().waitFor();
    assert.deepEqual(await page.getByTestId("recording-title").allTextContents(), ["Newer one", "Older <b>one</b>"]);
    // Each names the file it was recorded to.
    assert.deepEqual(await page.getByTestId("recording-path").allTextContents(), ["/tmp/r2.mp4", "/tmp/r1.mp4"]);
  });

  it("deletes a listed recording with its file, and leaves a file outside the recordings folder", async (t) => {
    if (!program) return t.skip();
    const team = await (await fetch(`${service.url}/__control/state`)).json();
    const teamId = Object.keys(team.subscriptions)
      .find((key) => key.startsWith("team:"))
      ?.slice(5);
    const movies = join(program.home, "Movies");
    await mkdir(movies, { recursive: true });
    const recorded = join(movies, "Quillmoor 2026-12-18 10-00-00.mp4");
    const outside = join(program.home, "notes.txt");
    await writeFile(recorded, "mp4");
    await writeFile(outside, "notes");
    const core = await connectLoopback(program.endpoint);
    const db = "sqlite:app.db";
    assert.equal((await core.call("plugin:sql|load", { db })).ok, true);
    for (const [id, title, path, at] of [
      ["d1", "To delete", recorded, 40],
      ["d2", "Pointing outside", outside, 50],
    ]) {
      const inserted = await core.call("plugin:sql|execute", {
        db,
        query:
          "INSERT INTO recordings (id, title, file_path, duration_ms, started_at, ended_at, studio_id, team_id) VALUES ($1, $2, $3, 1000, $4, $4, 's', $5)",
        values: [id, title, path, at, teamId],
      });
      assert.equal(inserted.ok, true, JSON.stringify(inserted));
    }
    core.socket.close();
    await program.answerDialogs({ accepted: true });
    const page = await open({ path: "/recordings" });
    for (const title of ["To delete", "Pointing outside"]) {
      const row = page.getByTestId("recording").filter({ hasText: title });
      await row.getByRole("button", { name: "Delete" }).click();
      await row.waitFor({ state: "detached" });
    }
    assert.equal(existsSync(recorded), false);
    assert.equal(existsSync(outside), true);
    // Only the second file was refused.
    const refusals = page.consoleLines.filter((line) =>
      line.includes("Failed to delete recording file, continuing with DB deletion"),
    );
    assert.equal(refusals.length, 1, page.consoleLines.join("\n"));
  });
});
