import { createServer, type Server } from "node:http";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { destinationAccess } from "./api";
import { challengeOf, signInErrorKey } from "./auth";
import { validateCustomRtmp } from "./forms";
import type { Invoke } from "../ipc/invoker";
import { createClient, RequestError, retryDelay } from "./request";
import { kTokenReadAttempts, readAuthToken } from "./session";
import { AcknowledgedChannel, Subscriptions } from "./socket";

// A real HTTP server on 127.0.0.1 that answers each request with the next
// status of a script and records what it was sent.
let server: Server;
let base = "";
let script: number[] = [];
const seen: { url: string; authorization?: string }[] = [];
beforeAll(async () => {
  server = createServer((request, response) => {
    seen.push({ url: request.url ?? "", authorization: request.headers.authorization });
    const status = script.shift() ?? 200;
    response.writeHead(status, { "Content-Type": "application/json", Connection: "close" });
    response.end(JSON.stringify(status === 200 ? { ok: true } : { message: `status ${status}`, code: "rtmpError" }));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const address = server.address();
  base = `http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}`;
});
afterAll(() => server.close());

function client() {
  const waits: number[] = [];
  const request = createClient({
    restBase: () => `${base}/api`,
    token: async () => "TOKEN",
    sleep: async (ms) => void waits.push(ms),
    random: () => 0.5,
  });
  return { request, waits };
}

describe("the session's token", () => {
  // The program's answers to get_auth_token, in turn: a token, null, or a refusal.
  const program = (answers: (string | null | Error)[]) => {
    let reads = 0;
    const invoke = (async () => {
      const answer = answers[Math.min(reads++, answers.length - 1)];
      if (answer instanceof Error) throw answer;
      return answer;
    }) as Invoke;
    return { invoke, reads: () => reads };
  };
  const refused = new Error("Failed to read the session");

  it.each([
    ["a stored token", ["T"], "T", 1],
    ["none stored: signed out, read once", [null], null, 1],
    ["a read that failed once is read again", [refused, "T"], "T", 2],
    ["a read that keeps failing is reported", [refused], refused, kTokenReadAttempts],
  ])("%s", async (_name, answers, expected, reads) => {
    const core = program(answers as (string | null | Error)[]);
    const outcome = await readAuthToken(core.invoke, async () => undefined).catch((error: unknown) => error);
    expect(outcome).toBe(expected);
    expect(core.reads()).toBe(reads);
  });
});

describe("REST requests", () => {
  it.each([
    ["503 with 3 retries is sent 4 times", [503, 503, 503, 503], 3, 4, [500, 750, 1125], 503],
    ["404 is not retried", [404], 3, 1, [], 404],
    ["a success after one 500", [500, 200], 3, 2, [500], 200],
    ["no retries by default", [503], undefined, 1, [], 503],
  ])("%s", async (_name, statuses, retries, sent, expectedWaits, finalStatus) => {
    script = [...statuses];
    seen.length = 0;
    const { request, waits } = client();
    const outcome = await request({ url: "/team", retries }).then(
      () => 200,
      (error: RequestError) => error.statusCode,
    );
    expect(outcome).toBe(finalStatus);
    expect(seen).toHaveLength(sent);
    expect(waits).toEqual(expectedWaits);
  });

  it("scales each wait by 0.75 to 1.25 and caps it at 2 s", () => {
    expect([retryDelay(1, 0), retryDelay(1, 0.999999), retryDelay(3, 0.5), retryDelay(9, 0.5)]).toEqual([
      375, 624, 1125, 2000,
    ]);
  });

  it("sends the token to the service only", async () => {
    script = [200, 200];
    seen.length = 0;
    const { request } = client();
    await request({ url: "/users/me", query: { ids: ["a", "b"], cursor: undefined } });
    await request({ url: `${base}/elsewhere` });
    expect(seen).toEqual([
      { url: "/api/users/me?ids=a&ids=b", authorization: "Bearer TOKEN" },
      { url: "/elsewhere", authorization: undefined },
    ]);
  });

  it("describes a refusal, a network failure and a cancellation", async () => {
    script = [400];
    const { request } = client();
    await expect(request({ url: "/x" })).rejects.toMatchObject({
      name: "RequestError",
      statusCode: 400,
      message: "status 400",
      data: { code: "rtmpError" },
      aborted: false,
    });
    const offline = createClient({ restBase: () => "http://127.0.0.1:1/api", token: async () => null });
    const failure = await offline({ url: "/x" }).catch((e: RequestError) => e);
    expect(failure).toMatchObject({ statusCode: 0, aborted: false, isNetworkError: true });
    const controller = new AbortController();
    controller.abort();
    const cancelled = await client()
      .request({ url: "/x", signal: controller.signal })
      .catch((e: RequestError) => e);
    expect(cancelled).toMatchObject({ aborted: true, isNetworkError: false });
  });
});

describe("sign-in", () => {
  it("uses the SHA-256 of the verifier as the challenge", async () => {
    expect(await challengeOf("abc")).toBe("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  });
  it.each([
    [new RequestError("x", 0, {}, false), "network"],
    [new RequestError("x", 404, {}, false), "expired"],
    [new RequestError("x", 500, {}, false), "failed"],
    [new RequestError("x", 0, {}, true), null],
  ])("%s shows %s", (error, key) => expect(signInErrorKey(error)).toBe(key));
});

describe("subscriptions", () => {
  it("resume from the last cursor, ask for history otherwise, and handle each event once", async () => {
    const sent: unknown[] = [];
    let now = 1_000;
    const handled: string[] = [];
    const subscriptions = new Subscriptions(
      (m) => sent.push(m),
      { warn: () => {} },
      () => now,
    );
    await subscriptions.subscribe("team:t", (body) => handled.push(body.eventId), { token: async () => "tok" });
    await subscriptions.subscribe("appAuth:c", () => {}, { historyWindowMs: 60_000 });
    now = 6_000;
    await subscriptions.reopened();
    expect(sent.slice(2)).toHaveLength(2);
    expect(sent.slice(2)).toEqual(
      expect.arrayContaining([
        { type: "subscribe", data: { key: "team:t", token: "tok", historyWindowMs: 7_000 } },
        { type: "subscribe", data: { key: "appAuth:c", token: undefined, historyWindowMs: 60_000 } },
      ]),
    );
    for (const eventId of ["e1", "e2", "e1"])
      subscriptions.received({
        key: "team:t",
        cursor: `after-${eventId}`,
        body: { eventId, type: "teamUpdated", data: {} },
      });
    expect(handled).toEqual(["e1", "e2"]);
    sent.length = 0;
    await subscriptions.reopened();
    // The cursor of the last message counts, even when its event was a repeat.
    expect(sent).toContainEqual({ type: "subscribe", data: { key: "team:t", token: "tok", cursor: "after-e1" } });
  });

  it("warn and do nothing on a second subscription to one key", async () => {
    const warnings: unknown[] = [];
    const sent: unknown[] = [];
    const subscriptions = new Subscriptions((m) => sent.push(m), { warn: (w) => warnings.push(w) });
    await subscriptions.subscribe("k", () => {});
    await subscriptions.subscribe("k", () => {});
    expect(warnings).toEqual(["Already subscribed to this key"]);
    expect(sent).toHaveLength(1);
  });
});

describe("the acknowledged channel", () => {
  it("acknowledges a twice-delivered message twice and passes it on once; resends what is unacknowledged", () => {
    const sent: unknown[] = [];
    const delivered: unknown[] = [];
    const channel = new AcknowledgedChannel(
      (e) => sent.push(e),
      (b) => delivered.push(b),
    );
    channel.received({ kind: "msg", id: "m1", body: { type: "comments" } });
    channel.received({ kind: "msg", id: "m1", body: { type: "comments" } });
    expect(sent).toEqual([
      { kind: "ack", id: "m1" },
      { kind: "ack", id: "m1" },
    ]);
    expect(delivered).toHaveLength(1);
    sent.length = 0;
    channel.post({ type: "hello" }, "o1");
    channel.post({ type: "again" }, "o2");
    channel.received({ kind: "ack", id: "o1" });
    channel.reopened();
    expect(sent.at(-1)).toEqual({ kind: "msg", id: "o2", body: { type: "again" } });
    expect(channel.pending()).toBe(1);
  });
});

describe("destinations", () => {
  const now = Date.parse("2026-06-01T00:00:00Z");
  const days = (n: number) => new Date(now + n * 86_400_000).toISOString();
  it.each([
    ["custom RTMP never lapses", { platform: "customrtmp" }, "valid"],
    [
      "youtube counts the refresh token",
      { platform: "youtube", accessTokenExpiresAt: days(-1), refreshTokenExpiresAt: days(30) },
      "valid",
    ],
    [
      "facebook counts the access token",
      { platform: "facebook", accessTokenExpiresAt: days(-1), refreshTokenExpiresAt: days(30) },
      "expired",
    ],
    ["within 5 days is expiring", { platform: "twitch", refreshTokenExpiresAt: days(4) }, "expiring"],
    ["no expiry known is expired", { platform: "xtwitter" }, "expired"],
  ])("%s", (_name, destination, expected) => expect(destinationAccess(destination, now)).toBe(expected));

  const form = {
    ingestionAddress: "rtmp://live.example/app",
    streamKey: "key",
    displayName: "Mine",
    withCredentials: false,
    ingestionUsername: "",
    ingestionPassword: "",
  };
  it.each([
    ["a complete form", form, {}],
    ["an address of another scheme", { ...form, ingestionAddress: "http://x" }, { ingestionAddress: "invalidUrl" }],
    [
      "an address with nothing after the scheme",
      { ...form, ingestionAddress: "rtmps://" },
      { ingestionAddress: "invalidUrl" },
    ],
    ["a display name of 61 characters", { ...form, displayName: "x".repeat(61) }, { displayName: "tooLong" }],
    [
      "credentials ticked but missing",
      { ...form, withCredentials: true },
      { ingestionUsername: "required", ingestionPassword: "required" },
    ],
    ["credentials not ticked are not sent", { ...form, ingestionUsername: "u" }, {}],
  ])("%s", (_name, fields, errors) => {
    const result = validateCustomRtmp(fields);
    expect(result.errors).toEqual(errors);
    if (Object.keys(errors).length === 0)
      expect(Object.keys(result.body).sort()).toEqual(["displayName", "ingestionAddress", "streamKey"]);
  });
});
