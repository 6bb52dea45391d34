#!/usr/bin/env node
// A local stand-in of the maker's service, so that the program can be used
// and tested on one machine: the REST endpoints the web interface calls, the
// sign-in and platform-connection pages of the website, the status page, the
// subscription websocket and the acknowledged engagement websocket. The
// user, team, studio and sessions are kept in the state folder (a restart on
// the same folder keeps them); the rest lives in memory.
//
//   node server.mjs [--port 3040] [--host 127.0.0.1] [--state-dir DIR] [--relay PATH]
//
// One port serves the web interface over plain HTTP and ws, and the program's
// side over TLS (a connection whose first byte starts a TLS handshake): its
// token endpoint and its multiplayer and SFU websockets, which the relay
// program at PATH serves (see relay.mjs); a relay that ends is started again
// and takes up the studio it kept in DIR. The TLS certificate is made at
// start in DIR (a fresh temporary folder, removed at exit, when none is
// given); the program trusts DIR/ca.pem.
//
// It prints one line, {"port": N, "caFile": "…"}, once it listens. Addresses
// under /__control/ drive it from tests and development tools; they answer
// only callers that are not browser pages. Every request must be named for
// 127.0.0.1, localhost or the --host given, and a website form must come
// from the service's own pages.

import { createHash, randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { createServer as createSecureServer } from "node:https";
import { createServer as createFrontServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { WebSocketServer } from "ws";
import { streamRoutes } from "./streams.mjs";
import { imageRoutes } from "./images.mjs";
import { keptPictures } from "./pictures.mjs";
import { thumbnailRoutes } from "./thumbnails.mjs";
import { makeCertificate } from "./certificate.mjs";
import { relayRequest, relayTokenRequest, relayUpgrade, startRelay } from "./relay.mjs";

const args = Object.fromEntries(
  process.argv
    .slice(2)
    .reduce(
      (pairs, item, index, all) => (item.startsWith("--") ? [...pairs, [item.slice(2), all[index + 1]]] : pairs),
      [],
    ),
);
const host = args.host ?? "127.0.0.1";
const port = Number(args.port ?? 3040);
const ownStateDir = !args["state-dir"];
const stateDir = args["state-dir"] ?? mkdtempSync(join(tmpdir(), "quillmoor-local-service-"));
mkdirSync(stateDir, { recursive: true, mode: 0o700 });

// Pages of the program (inside its webview, or its development address).
const allowedOrigins = new Set(["quillmoor://localhost", "http://localhost:1420"]);
// The names this service answers to. A page of another site whose name was
// made to point at 127.0.0.1 (DNS rebinding) reaches the port, but its
// requests carry its own name in Host and are refused. A wildcard address
// given as --host is no name and stays out.
const ownHosts = new Set([
  "127.0.0.1",
  "localhost",
  ...(["0.0.0.0", "::", "[::]"].includes(host) ? [] : [unbracketed(host.toLowerCase())]),
]);
const kMaxBodyBytes = 1 << 20;
const kMaxQueuedBytes = 4 << 20;
const kMaxAvatars = 50;
// A first byte of 0x16 starts a TLS handshake (a handshake record).
const kTlsHandshake = 0x16;
const kFirstByteMs = 30_000;

const id = (length = 24) => randomBytes(length).toString("base64url").replace(/[-_]/g, "x").slice(0, length);
const secret = () => randomBytes(32).toString("hex");
const now = () => new Date().toISOString();
const decoded = (text) => {
  try {
    return decodeURIComponent(text);
  } catch {
    return null;
  }
};
function unbracketed(name) {
  return name.startsWith("[") && name.endsWith("]") ? name.slice(1, -1) : name;
}

// A Host of one of our names, with or without a port.
function ownHost(header) {
  const match = /^(\[[0-9a-f:.]+\]|[^:[\]]+)(?::\d{1,5})?$/i.exec(header ?? "");
  return Boolean(match) && ownHosts.has(unbracketed(match[1].toLowerCase()));
}

// Where a form of ours was served from: the Host that reached us, on the
// side (plain or TLS) that it came in on.
function ownOrigin(request) {
  return `${request.socket.encrypted ? "https" : "http"}://${request.headers.host.toLowerCase()}`;
}

const escapeHtml = (text) => String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

// ---- data ---------------------------------------------------------------
// What a service keeps outlives a restart on the same state folder
// (service.json and the pictures in images/ and avatars/, the user's alone):
// who the user is, the team, the studio, the signed-in sessions, the
// destinations (with their server and key), the streams and their feeds, the
// user's flags, the image sources and the avatars. A program signed in before
// is still signed in and finds its studio, destinations, streams and avatars
// as it left them. What only lives while the service runs (sign-in
// challenges, socket tokens, comments) starts afresh.
const keptFile = join(stateDir, "service.json");
const kept = readKept();
const created = now();
const user = kept?.user ?? {
  id: id(),
  email: "dev@quillmoor.localhost",
  name: "Local Developer",
  language: null,
  onboardingContentType: "nonGaming",
  createdAt: created,
  updatedAt: created,
};
const team = {
  selectedCastId: null,
  ...(kept?.team ?? { id: id(), createdAt: created, updatedAt: created, ownerUserId: user.id }),
};
const studio = kept?.studio ?? { id: id(), createdAt: created, updatedAt: created, guestLinkId: id() };
const state = {
  sessions: new Map(kept?.sessions ?? []), // jwt -> user id
  challenges: new Map(), // challenge -> { approved, createdAt }
  loginTokens: new Set(),
  wsTokens: new Map(), // token -> { resourceType, resourceId }
  destinations: kept?.destinations ?? [],
  casts: kept?.casts ?? [],
  userFlags: kept?.userFlags ?? [],
  comments: [],
  incidents: [],
};

function readKept() {
  let text;
  try {
    text = readFileSync(keptFile, "utf8");
  } catch {
    return null;
  }
  try {
    const value = JSON.parse(text);
    const named = (item) => typeof item?.id === "string" && item.id.length > 0;
    const sessions =
      Array.isArray(value.sessions) &&
      value.sessions.every(
        (pair) => Array.isArray(pair) && pair.length === 2 && pair.every((part) => typeof part === "string"),
      );
    if (!named(value.user) || !named(value.team) || !named(value.studio) || !sessions)
      throw new Error("a member is missing");
    // Kept since a later version: absent in an older file, a list of records otherwise.
    for (const key of ["destinations", "casts", "ingestion", "images", "avatars"]) {
      if (value[key] !== undefined && !(Array.isArray(value[key]) && value[key].every(named)))
        throw new Error(`${key} is not a list of records`);
    }
    if (
      value.userFlags !== undefined &&
      !(Array.isArray(value.userFlags) && value.userFlags.every((name) => typeof name === "string"))
    )
      throw new Error("userFlags is not a list of names");
    if (value.casts?.some((cast) => !Array.isArray(cast.feeds))) throw new Error("a stream has no feeds");
    return value;
  } catch (error) {
    console.error(`${keptFile} cannot be read (${error.message}); starting afresh`);
    return null;
  }
}

function keep() {
  const text = JSON.stringify({
    user,
    team,
    studio,
    sessions: [...state.sessions],
    destinations: state.destinations,
    casts: state.casts,
    userFlags: state.userFlags,
    ingestion: streams.kept(),
    images: images.kept(),
    avatars: avatars.records(),
  });
  const temporary = `${keptFile}.tmp`;
  try {
    writeFileSync(temporary, text, { mode: 0o600 });
    renameSync(temporary, keptFile);
  } catch (error) {
    console.error(`Cannot keep the service's data in ${keptFile}: ${error.message}`);
  }
}

// ---- subscription events --------------------------------------------------
const topics = new Map(); // key -> [{ cursor, at, body }]
const subscribers = new Map(); // key -> Set<socket>
let sequence = 0;

function publish(key, type, data) {
  const event = { cursor: String(++sequence), at: Date.now(), body: { eventId: id(), type, data } };
  if (!topics.has(key)) topics.set(key, []);
  topics.get(key).push(event);
  for (const socket of subscribers.get(key) ?? []) send(socket, { key, cursor: event.cursor, body: event.body });
}

function send(socket, message) {
  if (socket.readyState !== socket.OPEN) return;
  // A client that does not read is dropped rather than queued for without limit.
  if (socket.bufferedAmount > kMaxQueuedBytes) return socket.close(1008, "Too much unread data");
  socket.send(typeof message === "string" ? message : JSON.stringify(message));
}

// ---- HTTP -------------------------------------------------------------------
class HttpError extends Error {
  constructor(status, message, code) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

async function readBody(request) {
  const text = await readRaw(request);
  if (!text) return {};
  if (!(request.headers["content-type"] ?? "").startsWith("application/json")) return {};
  try {
    const value = JSON.parse(text);
    if (typeof value !== "object" || value === null || Array.isArray(value)) throw new Error();
    return value;
  } catch {
    throw new HttpError(400, "The body is not a JSON object");
  }
}

function signedInUser(request) {
  const header = request.headers.authorization ?? "";
  const token = header.startsWith("Bearer ") ? header.slice(7) : "";
  if (!state.sessions.has(token)) throw new HttpError(401, "Unauthorized");
  return user;
}

function removeById(list, itemId, notFound) {
  const index = list.findIndex((item) => item.id === itemId);
  if (index < 0) throw new HttpError(404, notFound);
  list.splice(index, 1);
}

function ownTeam(teamId) {
  if (teamId !== team.id) throw new HttpError(404, "Team not found");
  return team;
}

function requireString(body, key, max = 512) {
  const value = body[key];
  if (typeof value !== "string" || value.length === 0 || value.length > max) throw new HttpError(400, `Invalid ${key}`);
  return value;
}

function ownFeed(feedId) {
  for (const cast of state.casts) {
    const feed = cast.feeds.find((f) => f.id === feedId);
    if (feed) return { cast, feed };
  }
  throw new HttpError(404, "Feed not found", "platformObjectNotFound");
}

function pushEngagement(castId, body) {
  const envelope = { kind: "msg", id: id(), body };
  for (const socket of engagementSockets.get(castId) ?? []) send(socket, envelope);
}

// Only pictures the interface offers; judged by their bytes, not their name.
function imageType(bytes) {
  if (bytes.length > 3 && bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff) return "image/jpeg";
  if (bytes.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))) return "image/png";
  if (bytes.length > 12 && bytes.toString("latin1", 0, 4) === "RIFF" && bytes.toString("latin1", 8, 12) === "WEBP")
    return "image/webp";
  return null;
}

function page(title, body) {
  return `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>${escapeHtml(title)}</title>
<style>body{font-family:sans-serif;max-width:36rem;margin:4rem auto;padding:0 1rem}button{font-size:1rem;padding:.5rem 1rem}</style>
</head><body><h1>${escapeHtml(title)}</h1>${body}</body></html>`;
}

const thumbnails = thumbnailRoutes({ id, HttpError, signedInUser, readForm, imageType, publicAddress });
const streams = streamRoutes({
  state,
  team,
  publish,
  id,
  now,
  HttpError,
  signedInUser,
  ownTeam,
  knownThumbnail: thumbnails.known,
  kept: kept?.ingestion,
});
const images = imageRoutes({
  id,
  HttpError,
  signedInUser,
  ownTeam,
  readForm,
  imageType,
  publicAddress,
  folder: join(stateDir, "images"),
  kept: kept?.images,
});

// The user's avatars, in the order they were added, each with its picture.
const avatars = keptPictures({ folder: join(stateDir, "avatars"), imageType, kept: kept?.avatars, label: "avatar" });

// [method, pattern, handler(request, match, body, url)] -> [status, value] or a value
const routes = [
  ["GET", /^\/api\/users\/me$/, (r) => signedInUser(r)],
  [
    "POST",
    /^\/api\/users\/me$/,
    (r, _m, body) => {
      signedInUser(r);
      for (const key of ["name", "language", "onboardingContentType"])
        if (typeof body[key] === "string") user[key] = body[key];
      user.updatedAt = now();
      keep();
      return user;
    },
  ],
  ["GET", /^\/api\/team$/, (r) => (signedInUser(r), team)],
  [
    "POST",
    /^\/api\/teams\/([^/]+)\/selected-cast$/,
    (r, m, body) => {
      signedInUser(r);
      ownTeam(m[1]).selectedCastId = typeof body.castId === "string" ? body.castId : null;
      team.updatedAt = now();
      publish(`team:${team.id}`, "teamUpdated", team);
      return team;
    },
  ],
  ["GET", /^\/api\/teams\/([^/]+)\/studios$/, (r, m) => (signedInUser(r), ownTeam(m[1]), { studios: [studio] })],
  [
    "GET",
    /^\/api\/teams\/([^/]+)\/destinations$/,
    (r, m) => (signedInUser(r), ownTeam(m[1]), { destinations: state.destinations }),
  ],
  [
    "GET",
    /^\/api\/teams\/([^/]+)\/casts$/,
    (r, m, _b, url) => {
      signedInUser(r);
      ownTeam(m[1]);
      const ended = url.searchParams.get("ended") === "true";
      return { casts: state.casts.filter((c) => (c.status === "ended") === ended), nextCursor: null };
    },
  ],
  [
    "POST",
    /^\/api\/destinations$/,
    (r, _m, body) => {
      signedInUser(r);
      ownTeam(body.teamId);
      if (body.platform !== "customrtmp") throw new HttpError(400, "Only custom RTMP destinations are created here");
      const address = requireString(body, "ingestionAddress");
      if (!/^rtmps?:\/\/.+/.test(address)) throw new HttpError(400, "Invalid ingestionAddress");
      requireString(body, "streamKey");
      const destination = {
        id: id(),
        teamId: team.id,
        platform: "customrtmp",
        displayName: requireString(body, "displayName", 60),
        picture: null,
        accessTokenExpiresAt: null,
        refreshTokenExpiresAt: null,
        createdAt: now(),
        updatedAt: now(),
      };
      state.destinations.push(destination);
      streams.remember(destination, body);
      publish(`team:${team.id}`, "destinationCreated", destination);
      return destination;
    },
  ],
  [
    "DELETE",
    /^\/api\/destinations\/([^/]+)$/,
    (r, m) => {
      signedInUser(r);
      removeById(state.destinations, m[1], "Destination not found");
      publish(`team:${team.id}`, "destinationDeleted", { id: m[1] });
      return [204];
    },
  ],
  // Comments posted from the program reach the stream's engagement sockets
  // like the platforms' own.
  [
    "POST",
    /^\/api\/feeds\/([^/]+)\/comment$/,
    (r, m, body) => {
      signedInUser(r);
      const { cast, feed } = ownFeed(m[1]);
      const message = requireString(body, "message", 500);
      if (feed.platform === "youtube" && [...message].length > 200)
        throw new HttpError(400, "Comment too long", "invalidCommentText");
      const comment = {
        id: id(),
        castId: cast.id,
        feedId: feed.id,
        destinationId: feed.destinationId,
        platform: feed.platform,
        author: { id: user.id, name: user.name },
        type: "text",
        fragments: [{ type: "text", text: message }],
        createdAt: Date.now(),
      };
      state.comments.push(comment);
      pushEngagement(cast.id, { type: "comments", comments: [comment] });
      return comment;
    },
  ],
  [
    "DELETE",
    /^\/api\/feeds\/([^/]+)\/comment$/,
    (r, m, body) => {
      signedInUser(r);
      const { cast, feed } = ownFeed(m[1]);
      const commentId = requireString(body, "id", 64);
      const index = state.comments.findIndex((c) => c.id === commentId && c.feedId === feed.id);
      if (index < 0) throw new HttpError(404, "Comment not found", "platformObjectNotFound");
      state.comments.splice(index, 1);
      pushEngagement(cast.id, { type: "commentDeleted", id: commentId });
      return [204];
    },
  ],
  [
    "POST",
    /^\/api\/feeds\/([^/]+)\/chat_ban$/,
    (r, m, body) => {
      signedInUser(r);
      const { cast, feed } = ownFeed(m[1]);
      const bannedUserId = requireString(body, "id", 128);
      requireString(body, "displayName", 256);
      if (body.durationMs !== undefined && !(Number.isInteger(body.durationMs) && body.durationMs > 0))
        throw new HttpError(400, "Invalid durationMs");
      const ban = {
        id: id(),
        platform: feed.platform,
        feedId: feed.id,
        bannedUserId,
        durationMs: body.durationMs ?? null,
        createdAt: now(),
      };
      pushEngagement(cast.id, { type: "chatBanCreated", ...ban });
      return ban;
    },
  ],
  [
    "DELETE",
    /^\/api\/casts\/([^/]+)$/,
    (r, m) => {
      signedInUser(r);
      removeById(state.casts, m[1], "Stream not found");
      if (team.selectedCastId === m[1]) {
        team.selectedCastId = null;
        team.updatedAt = now();
        publish(`team:${team.id}`, "teamUpdated", team);
      }
      publish(`team:${team.id}`, "castDeleted", { id: m[1] });
      return [204];
    },
  ],
  ["GET", /^\/api\/avatars$/, (r) => (signedInUser(r), { avatars: avatars.records() })],
  [
    "POST",
    /^\/api\/avatars$/,
    async (r) => {
      signedInUser(r);
      const form = await readForm(r);
      const name = form.get("name");
      const image = form.get("image");
      if (typeof name !== "string" || name.length === 0 || name.length > 60) throw new HttpError(400, "Invalid name");
      if (!image || typeof image === "string") throw new HttpError(400, "Invalid image");
      const bytes = Buffer.from(await image.arrayBuffer());
      const mime = imageType(bytes);
      if (!mime) throw new HttpError(400, "The image is not a JPEG, PNG or WebP picture");
      if (avatars.size() >= kMaxAvatars) throw new HttpError(400, "Too many avatars");
      const avatarId = id();
      const avatar = { id: avatarId, name, url: publicAddress(`/avatar-images/${avatarId}`), createdAt: now() };
      avatars.add(avatar, bytes, mime);
      return avatar;
    },
  ],
  [
    "DELETE",
    /^\/api\/avatars\/([^/]+)$/,
    (r, m) => {
      signedInUser(r);
      if (!avatars.remove(m[1])) throw new HttpError(404, "Avatar not found");
      return [204];
    },
  ],
  // Pictures are public, as an <img> cannot send a token.
  [
    "GET",
    /^\/avatar-images\/([^/]+)$/,
    (_r, m) => {
      const image = avatars.get(m[1]);
      if (!image) throw new HttpError(404, "Avatar not found");
      return { image };
    },
  ],
  ["GET", /^\/api\/user-flags$/, (r) => (signedInUser(r), { userFlags: state.userFlags.map((name) => ({ name })) })],
  [
    "POST",
    /^\/api\/user-flags$/,
    (r, _m, body) => {
      signedInUser(r);
      const name = requireString(body, "name", 128);
      if (!state.userFlags.includes(name)) state.userFlags.push(name);
      return { name };
    },
  ],
  [
    "POST",
    /^\/api\/ws_token$/,
    (r, _m, body) => {
      signedInUser(r);
      requireString(body, "clientIdPrivateKey");
      requireString(body, "clientSessionIdSalt");
      const resourceId = requireString(body, "resourceId");
      if (body.resourceType === "studio") return studioToken(body, resourceId);
      if (body.resourceType === "team") ownTeam(resourceId);
      else if (body.resourceType !== "cast" || !state.casts.some((c) => c.id === resourceId))
        throw new HttpError(404, "Resource not found");
      const token = secret();
      state.wsTokens.set(token, { resourceType: body.resourceType, resourceId });
      return { token };
    },
  ],
  [
    "POST",
    /^\/api\/sessions\/browser-login-token$/,
    (r) => {
      signedInUser(r);
      const token = secret();
      state.loginTokens.add(token);
      return { token };
    },
  ],
  [
    "GET",
    /^\/api\/sessions\/app-auth$/,
    (_r, _m, _b, url) => {
      const challenge = state.challenges.get(url.searchParams.get("challenge") ?? "");
      return { readyToVerify: Boolean(challenge?.approved) };
    },
  ],
  [
    "POST",
    /^\/api\/sessions\/app-auth\/verify$/,
    (_r, _m, body) => {
      const challenge = requireString(body, "challenge", 64);
      const verifier = requireString(body, "verifier", 256);
      const entry = state.challenges.get(challenge);
      if (!entry?.approved) throw new HttpError(404, "Login session not found");
      if (createHash("sha256").update(verifier).digest("hex") !== challenge)
        throw new HttpError(400, "The verifier does not match");
      state.challenges.delete(challenge);
      const jwt = secret();
      state.sessions.set(jwt, user.id);
      keep();
      return { jwt, team, user };
    },
  ],
  // The status page.
  ["GET", /^\/api\/v1\/summary$/, () => ({ ongoing_incidents: state.incidents })],
  // The website.
  [
    "GET",
    /^\/app-auth-redirect$/,
    (_r, _m, _b, url) => {
      const challenge = url.searchParams.get("challenge") ?? "";
      if (!/^[0-9a-f]{64}$/.test(challenge)) throw new HttpError(400, "Invalid challenge");
      if (!state.challenges.has(challenge)) state.challenges.set(challenge, { approved: false, createdAt: Date.now() });
      const verb = url.searchParams.get("page") === "signup" ? "Create the account of" : "Sign in as";
      return html(
        page(
          "Quillmoor (local service)",
          `<form method="post" action="/app-auth-redirect"><input type="hidden" name="challenge" value="${escapeHtml(challenge)}"><p>${verb} <b>${escapeHtml(user.name)}</b> (${escapeHtml(user.email)})?</p><button type="submit">Continue</button></form>`,
        ),
      );
    },
  ],
  [
    "POST",
    /^\/app-auth-redirect$/,
    async (r) => {
      const form = new URLSearchParams(await readRaw(r));
      approve(form.get("challenge") ?? "");
      return html(page("You are signed in", "<p>You can go back to Quillmoor now.</p>"));
    },
  ],
  [
    "GET",
    /^\/oauth-start$/,
    (_r, _m, _b, url) => {
      const loginToken = url.searchParams.get("loginToken") ?? "";
      if (!state.loginTokens.delete(loginToken)) throw new HttpError(401, "Unknown login token");
      const platform = url.searchParams.get("platform") ?? "";
      if (!["facebook", "twitch", "youtube", "xtwitter", "linkedin"].includes(platform))
        throw new HttpError(400, "Unknown platform");
      const expires = new Date(Date.now() + 60 * 86_400_000).toISOString();
      const existing = state.destinations.find((d) => d.id === url.searchParams.get("destinationId"));
      if (existing) {
        Object.assign(existing, { accessTokenExpiresAt: expires, refreshTokenExpiresAt: expires, updatedAt: now() });
        publish(`team:${team.id}`, "destinationUpdated", existing);
      } else {
        const destination = {
          id: id(),
          teamId: team.id,
          platform,
          platformType: url.searchParams.get("platformType") ?? "channel",
          displayName: `Local ${platform} account`,
          picture: null,
          accessTokenExpiresAt: expires,
          refreshTokenExpiresAt: expires,
          createdAt: now(),
          updatedAt: now(),
        };
        state.destinations.push(destination);
        publish(`team:${team.id}`, "destinationCreated", destination);
      }
      return html(page("Connected", "<p>You can go back to Quillmoor now.</p>"));
    },
  ],
  ...streams.routes,
  ...images.routes,
  ...thumbnails.routes,
  [
    "GET",
    /^\/(contact|tos|privacy)$/,
    (_r, m) =>
      html(
        page(
          { contact: "Contact", tos: "Terms of service", privacy: "Privacy" }[m[1]],
          "<p>This is the local stand-in of the service.</p>",
        ),
      ),
  ],
];

const html = (text) => ({ html: text });

// The program's token for the studio's multiplayer and SFU sockets comes from
// the relay, which serves them; the grant is kept here, where the upgrades
// arrive.
async function studioToken(body, resourceId) {
  if (resourceId !== studio.id) throw new HttpError(404, "Studio not found");
  if (!relay) throw new HttpError(503, "The multiplayer relay is not running");
  let answer;
  try {
    answer = await relayTokenRequest(relay, {
      clientIdPrivateKey: body.clientIdPrivateKey,
      clientSessionIdSalt: body.clientSessionIdSalt,
      resourceId,
      resourceType: "studio",
    });
  } catch (error) {
    console.error(`The relay refused a token request: ${error.message}`);
    throw new HttpError(502, "The multiplayer relay did not answer");
  }
  if (typeof answer?.token !== "string" || typeof answer.clientId !== "string")
    throw new HttpError(502, "The multiplayer relay did not answer");
  state.wsTokens.set(answer.token, { resourceType: "studio", resourceId });
  return { token: answer.token, clientId: answer.clientId };
}

async function readRaw(request) {
  return (await readBytes(request)).toString("utf8");
}

async function readBytes(request, limit = kMaxBodyBytes) {
  const chunks = [];
  let size = 0;
  for await (const chunk of request) {
    size += chunk.length;
    if (size > limit) throw new HttpError(413, "Request body too large");
    chunks.push(chunk);
  }
  return Buffer.concat(chunks);
}

// A multipart form of at most `limit` bytes.
async function readForm(request, limit = kMaxBodyBytes) {
  const type = request.headers["content-type"] ?? "";
  if (!type.startsWith("multipart/form-data")) throw new HttpError(415, "Expected multipart form data");
  const raw = await readBytes(request, limit);
  try {
    return await new Response(raw, { headers: { "content-type": type } }).formData();
  } catch {
    throw new HttpError(400, "Malformed form data");
  }
}

// Where a picture kept here is fetched from (without a token).
function publicAddress(path) {
  return `http://${host}:${front.address().port}${path}`;
}

function approve(challenge) {
  const entry = state.challenges.get(challenge);
  if (!entry) throw new HttpError(404, "Login session not found");
  entry.approved = true;
  publish(`appAuth:${challenge}`, "appAuthCreated", {});
}

// Test and development controls; never for pages (a browser sends Origin).
const controls = {
  "POST /__control/approve": (body) => (approve(String(body.challenge ?? "")), {}),
  // A signed-in session without the browser round trip.
  "POST /__control/session": () => {
    const jwt = secret();
    state.sessions.set(jwt, user.id);
    keep();
    return { jwt, teamId: team.id };
  },
  "POST /__control/incidents": (body) => ((state.incidents = Array.isArray(body.incidents) ? body.incidents : []), {}),
  "POST /__control/drop-subscriptions": () => {
    let dropped = 0;
    for (const socket of subscriptionServer.clients) (socket.terminate(), dropped++);
    return { dropped };
  },
  "GET /__control/state": () => ({
    // The relay's process (a test may end it to see it come back) and how
    // many relays were started so far.
    relay: relay ? { pid: relay.child.pid, starts: relayStarts } : null,
    subscriptionSockets: subscriptionServer.clients.size,
    subscriptions: Object.fromEntries([...subscribers].map(([key, set]) => [key, set.size])),
    challenges: [...state.challenges.keys()],
    destinations: state.destinations.map((d) => d.id),
  }),
  // Waits (up to 15 s) until a relay runs that is not the process `notPid`,
  // so that a test that ended the relay need not guess when it is back.
  "POST /__control/relay": async (body) => {
    if (!args.relay) throw new HttpError(404, "This service runs no relay");
    return relayRunning(Number.isInteger(body.notPid) ? body.notPid : null, 15_000);
  },
  // The SFU's refusal of ICE: {refuseIce: true} lets no participant's media
  // link connect (a relay started again refuses too), false lets them through
  // again; without it, only asks. Answers {refuseIce, forwardedTracks}.
  "POST /__control/sfu": async (body) => {
    if (!args.relay) throw new HttpError(404, "This service runs no relay");
    if (body.refuseIce !== undefined && typeof body.refuseIce !== "boolean")
      throw new HttpError(400, "refuseIce is true or false");
    if (body.refuseIce !== undefined) sfuRefusesIce = body.refuseIce;
    await relayRunning(null, 15_000);
    return relayRequest(relay, body.refuseIce === undefined ? {} : { refuseIce: sfuRefusesIce });
  },
  // Waits (up to 15 s) for the stream's engagement socket, so that a test
  // need not guess when the interface has opened it.
  "POST /__control/engagement": async (body) => {
    const castId = String(body.castId);
    await engagementOpened(castId, 15_000);
    const envelope = { kind: "msg", id: typeof body.id === "string" ? body.id : id(), body: body.body };
    const sockets = engagementSockets.get(castId) ?? new Set();
    for (const socket of sockets) send(socket, envelope);
    return { delivered: sockets.size };
  },
  // A stream with one feed per listed destination; `select` makes it the
  // team's selected stream.
  "POST /__control/casts": (body) => {
    const castId = id();
    const destinationIds = Array.isArray(body.destinationIds) ? body.destinationIds.map(String) : [];
    const feeds = state.destinations
      .filter((d) => destinationIds.includes(d.id))
      .map((d) => ({ id: id(), castId, destinationId: d.id, platform: d.platform }));
    const cast = {
      id: castId,
      teamId: team.id,
      title: String(body.title ?? "Local stream"),
      status: body.status === "ended" ? "ended" : "upcoming",
      feeds,
      createdAt: now(),
      updatedAt: now(),
    };
    state.casts.push(cast);
    publish(`team:${team.id}`, "castCreated", cast);
    if (body.select === true) {
      team.selectedCastId = cast.id;
      team.updatedAt = now();
      publish(`team:${team.id}`, "teamUpdated", team);
    }
    return cast;
  },
  "POST /__control/destinations": (body) => {
    const platform = String(body.platform ?? "");
    if (!(platform in { youtube: 1, twitch: 1, facebook: 1, customrtmp: 1 }))
      throw new HttpError(400, "Unknown platform");
    const expires = new Date(Date.now() + 60 * 86_400_000).toISOString();
    const destination = {
      id: id(),
      teamId: team.id,
      platform,
      platformType: String(body.platformType ?? "channel"),
      displayName: String(body.displayName ?? `Local ${platform} account`),
      picture: null,
      accessTokenExpiresAt: expires,
      refreshTokenExpiresAt: expires,
      createdAt: now(),
      updatedAt: now(),
    };
    state.destinations.push(destination);
    publish(`team:${team.id}`, "destinationCreated", destination);
    return destination;
  },
};

function corsHeaders(request) {
  const origin = request.headers.origin;
  if (!origin || !allowedOrigins.has(origin)) return {};
  return {
    "Access-Control-Allow-Origin": origin,
    "Access-Control-Allow-Headers": "Authorization, Content-Type",
    "Access-Control-Allow-Methods": "GET, POST, DELETE, PUT, PATCH",
    "Access-Control-Max-Age": "600",
    Vary: "Origin",
  };
}

async function handle(request, response) {
  const url = new URL(request.url ?? "/", "http://localhost");
  const headers = corsHeaders(request);
  const reply = (status, value) => {
    if (value && typeof value === "object" && "html" in value) {
      response.writeHead(status, {
        ...headers,
        "Content-Type": "text/html; charset=utf-8",
        "Content-Security-Policy": "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'",
      });
      return response.end(value.html);
    }
    if (value && typeof value === "object" && "image" in value) {
      response.writeHead(status, {
        ...headers,
        "Content-Type": value.image.mime,
        "X-Content-Type-Options": "nosniff",
        "Cache-Control": "no-store",
      });
      return response.end(value.image.bytes);
    }
    if (value === undefined) return response.writeHead(status, headers).end();
    response.writeHead(status, { ...headers, "Content-Type": "application/json", "Cache-Control": "no-store" });
    response.end(JSON.stringify(value));
  };
  try {
    if (!ownHost(request.headers.host)) throw new HttpError(403, "Unknown host");
    if (request.method === "OPTIONS") return reply(204);
    const control = controls[`${request.method} ${url.pathname}`];
    if (control) {
      if (request.headers.origin) throw new HttpError(403, "Not for pages");
      const answer = await control(await readBody(request));
      if (request.method !== "GET") keep();
      return reply(200, answer);
    }
    for (const [method, pattern, handler] of routes) {
      const match = url.pathname.match(pattern);
      if (!match || method !== request.method) continue;
      // Website forms and uploads are read by their own handlers.
      const isForm = request.method === "POST" && !url.pathname.startsWith("/api/");
      // A form of ours is posted from our own pages; a browser names the
      // page's origin, and another site's (or "null") is refused.
      const origin = request.headers.origin;
      if (isForm && origin !== undefined && origin.toLowerCase() !== ownOrigin(request))
        throw new HttpError(403, "Not from this service's pages");
      const isUpload = (request.headers["content-type"] ?? "").startsWith("multipart/form-data");
      const body = isForm || isUpload ? {} : await readBody(request);
      const result = await handler(request, match, body, url);
      // Whatever a request changed is kept before it is answered.
      if (request.method !== "GET") keep();
      return Array.isArray(result) ? reply(result[0], result[1]) : reply(200, result);
    }
    throw new HttpError(404, "Not found");
  } catch (error) {
    if (!(error instanceof HttpError)) console.error(error);
    const status = error instanceof HttpError ? error.status : 500;
    // The rest of an oversized body is never read: the connection cannot be reused.
    if (status === 413) response.setHeader("Connection", "close");
    reply(status, {
      message: error instanceof HttpError ? error.message : "Internal error",
      ...(error.code ? { code: error.code } : {}),
    });
  }
}

// ---- websockets -------------------------------------------------------------
const subscriptionServer = new WebSocketServer({ noServer: true, maxPayload: kMaxBodyBytes });
const engagementServer = new WebSocketServer({ noServer: true, maxPayload: kMaxBodyBytes });
const engagementSockets = new Map(); // cast id -> Set<socket>

function upgrade(request, socket, head) {
  const origin = request.headers.origin;
  if (!ownHost(request.headers.host) || (origin && !allowedOrigins.has(origin))) {
    socket.end("HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n");
    return;
  }
  const url = new URL(request.url ?? "/", "http://localhost");
  if (url.pathname === "/subscriptions") {
    return subscriptionServer.handleUpgrade(request, socket, head, (ws) => subscriptionServer.emit("connection", ws));
  }
  const engagement = url.pathname.match(/^\/ws\/engagement\/([^/]+)$/);
  const studioSocket = url.pathname.match(/^\/ws\/(?:multiplayer|sfu)\/([^/]+)$/);
  const grant = state.wsTokens.get(url.searchParams.get("token") ?? "");
  if (engagement && grant?.resourceType === "cast" && grant.resourceId === decoded(engagement[1])) {
    return engagementServer.handleUpgrade(request, socket, head, (ws) =>
      engagementServer.emit("connection", ws, grant.resourceId),
    );
  }
  if (studioSocket && relay && grant?.resourceType === "studio" && grant.resourceId === decoded(studioSocket[1])) {
    return relayUpgrade(relay, request, socket, head);
  }
  socket.end(
    `HTTP/1.1 ${engagement || studioSocket ? "401 Unauthorized" : "404 Not Found"}\r\nConnection: close\r\n\r\n`,
  );
}

subscriptionServer.on("connection", (socket) => {
  const keys = new Set();
  socket.on("message", (data) => {
    const text = data.toString();
    if (text === "ping") return send(socket, "pong");
    if (text === "pong") return;
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      return socket.close(1003, "Messages are JSON");
    }
    const key = typeof message?.data?.key === "string" ? message.data.key : "";
    if (message.type === "unsubscribe") {
      keys.delete(key);
      subscribers.get(key)?.delete(socket);
      return;
    }
    if (message.type !== "subscribe") return;
    if (key.startsWith("team:")) {
      const grant = state.wsTokens.get(message.data.token ?? "");
      if (grant?.resourceType !== "team" || `team:${grant.resourceId}` !== key)
        return send(socket, { key, error: "Unauthorized" });
    } else if (!key.startsWith("appAuth:")) {
      return send(socket, { key, error: "Unknown key" });
    }
    keys.add(key);
    if (!subscribers.has(key)) subscribers.set(key, new Set());
    subscribers.get(key).add(socket);
    const history = topics.get(key) ?? [];
    const cursor = Number(message.data.cursor);
    const since = Date.now() - Math.max(0, Number(message.data.historyWindowMs) || 0);
    for (const event of history) {
      const missed =
        Number.isFinite(cursor) && message.data.cursor !== undefined
          ? Number(event.cursor) > cursor
          : event.at >= since;
      if (missed) send(socket, { key, cursor: event.cursor, body: event.body });
    }
  });
  socket.on("close", () => {
    for (const key of keys) subscribers.get(key)?.delete(socket);
  });
});

const engagementWaiters = new Map(); // cast id -> Set<resolve>
function engagementOpened(castId, timeoutMs) {
  if (engagementSockets.get(castId)?.size) return Promise.resolve();
  return new Promise((resolve, reject) => {
    if (!engagementWaiters.has(castId)) engagementWaiters.set(castId, new Set());
    const waiters = engagementWaiters.get(castId);
    const timer = setTimeout(
      () => (waiters.delete(done), reject(new HttpError(504, "No engagement socket for this stream"))),
      timeoutMs,
    );
    const done = () => (clearTimeout(timer), resolve());
    waiters.add(done);
  });
}

engagementServer.on("connection", (socket, castId) => {
  if (!engagementSockets.has(castId)) engagementSockets.set(castId, new Set());
  engagementSockets.get(castId).add(socket);
  for (const done of engagementWaiters.get(castId) ?? []) done();
  engagementWaiters.delete(castId);
  socket.on("message", (data) => {
    const text = data.toString();
    if (text === "ping") return send(socket, "pong");
    try {
      const envelope = JSON.parse(text);
      if (envelope?.kind === "msg" && typeof envelope.id === "string") send(socket, { kind: "ack", id: envelope.id });
    } catch {
      socket.close(1003, "Messages are JSON");
    }
  });
  socket.on("close", () => engagementSockets.get(castId)?.delete(socket));
});

// ---- the port -------------------------------------------------------------
// Each connection goes to the plain or the TLS side by its first byte.
const front = createFrontServer((socket) => {
  socket.on("error", () => socket.destroy());
  socket.setTimeout(kFirstByteMs, () => socket.destroy());
  socket.once("data", (first) => {
    socket.setTimeout(0);
    socket.pause();
    socket.unshift(first);
    (first[0] === kTlsHandshake ? secureServer : server).emit("connection", socket);
    process.nextTick(() => socket.resume());
  });
});

// The port first: a service already running there keeps its certificate,
// its state folder and its relay, and this one says so and ends.
try {
  await new Promise((listening, failed) => {
    front.once("error", failed);
    front.listen(port, host, () => (front.off("error", failed), listening()));
  });
} catch (error) {
  console.error(
    error.code === "EADDRINUSE"
      ? `A local service already runs on ${host}:${port}; this one leaves it alone and ends`
      : `The local service cannot listen on ${host}:${port}: ${error.message}`,
  );
  if (ownStateDir) rmSync(stateDir, { recursive: true, force: true });
  process.exit(1);
}
const certificate = makeCertificate(stateDir);
const server = createServer(handle);
const secureServer = createSecureServer({ key: certificate.key, cert: certificate.cert }, handle);
for (const side of [server, secureServer]) side.on("upgrade", upgrade);

// The relay runs as long as the service: when it ends it is started again,
// with the studio it kept in the state folder. The grants of the studio's
// sockets were its tokens, which the new relay does not know: they are
// forgotten, so that a program reconnecting with one is refused (401) and
// asks for a new token.
let relay = null;
let relayStarts = 0;
let sfuRefusesIce = false;
let exiting = false;
const relayWaiters = new Set(); // () => void, told of every relay that starts
const kRelayRestartMs = [100, 500, 2_000, 5_000];
const kRelayStable = 30_000;

async function runRelay() {
  const startedAt = Date.now();
  try {
    relay = await startRelay(args.relay, { studioFile: join(stateDir, "relay-studio.json") });
  } catch (error) {
    if (relayStarts === 0) {
      console.error(error.message);
      process.exit(1);
    }
    console.error(`The multiplayer relay did not start again: ${error.message}`);
    return restartRelay(startedAt);
  }
  ++relayStarts;
  const started = relay;
  started.child.once("exit", (code, signal) => {
    relay = null;
    for (const [token, grant] of state.wsTokens) if (grant.resourceType === "studio") state.wsTokens.delete(token);
    if (exiting) return;
    console.error(`The multiplayer relay ended (${code ?? signal}); starting it again`);
    restartRelay(startedAt);
  });
  // A relay started again refuses what the one before it refused, before
  // anyone is told it runs.
  if (sfuRefusesIce) await relayRequest(started, { refuseIce: true }).catch(() => undefined);
  if (relay === started) for (const told of [...relayWaiters]) told();
}

// A relay that keeps ending at once is started again less and less often.
let quickEnds = 0;
function restartRelay(startedAt) {
  quickEnds = Date.now() - startedAt < kRelayStable ? quickEnds + 1 : 0;
  setTimeout(runRelay, kRelayRestartMs[Math.min(quickEnds, kRelayRestartMs.length - 1)]);
}

// Resolves with the running relay once one runs whose pid is not `notPid`.
function relayRunning(notPid, timeoutMs) {
  const current = () => (relay && relay.child.pid !== notPid ? { pid: relay.child.pid, starts: relayStarts } : null);
  if (current()) return Promise.resolve(current());
  return new Promise((resolve, reject) => {
    const timer = setTimeout(
      () => (relayWaiters.delete(told), reject(new HttpError(504, "No relay started"))),
      timeoutMs,
    );
    const told = () => {
      if (!current()) return;
      relayWaiters.delete(told);
      clearTimeout(timer);
      resolve(current());
    };
    relayWaiters.add(told);
  });
}

if (args.relay) await runRelay();

process.on("exit", () => {
  exiting = true;
  relay?.child.kill();
  if (ownStateDir) rmSync(stateDir, { recursive: true, force: true });
});
for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) process.on(signal, () => process.exit(0));

process.stdout.write(`${JSON.stringify({ port: front.address().port, caFile: certificate.caFile })}\n`);
