// Everything the screens reach besides the store: the core (commands and
// events), the service (REST and the subscription socket) and the effects
// that run in the main window.
import type { i18n } from "i18next";
import { createEvents } from "./ipc/events";
import { createInvoker } from "./ipc/invoker";
import * as forms from "./ipc/schemas";
import type { Transport } from "./ipc/transport";
import { chooseLanguage } from "./i18n";
import { isLanguage } from "./i18n/language";
import { serviceApi } from "./service/api";
import { restBase, statusUrl, websocketBase } from "./service/config";
import { createClient, RequestError } from "./service/request";
import { validComments } from "./service/comments";
import { AcknowledgedChannel, ReconnectingSocket, Subscriptions, type SubscriptionBody } from "./service/socket";
import { kCrossWindowEvent, parts, receivedAction, type Store } from "./store";
import type { LoadError, Team, Toast } from "./model/records";
import { sessionStore, storage } from "./storage";
import { liveTeamEvent, recordFeedError, startLive } from "./live/wiring";
import { keepRecordingStart } from "./live/recordingStart";
import { readAuthToken } from "./service/session";
import { askedTracks } from "./studio/sources/mute";
import { refusalMessage } from "./ipc/appError";
import type { Runtime } from "./runtimeTypes";

export type { Runtime } from "./runtimeTypes";

const loadError = (error: unknown): LoadError =>
  error instanceof RequestError && error.isNetworkError ? "network" : "unknown";

export function createRuntime(transport: Transport, store: Store, i18n: i18n): Runtime {
  const invoker = createInvoker(transport);
  const { invoke } = invoker;
  const events = createEvents(transport);
  const token = () => readAuthToken(invoke);
  const request = createClient({ restBase, token });
  const api = serviceApi(request);
  const isMain = transport.label === "main";

  let socket!: ReconnectingSocket;
  const subscriptions = new Subscriptions((message) => socket.send(message));
  socket = new ReconnectingSocket({
    url: () => `${websocketBase()}/subscriptions`,
    heartbeatTimeoutMs: 25_000,
    minReconnectMs: 500,
    maxReconnectMs: 30_000,
    pingIntervalMs: 10_000,
    onMessage: (data) => subscriptions.received(data),
    onOpen: () => void subscriptions.reopened(),
  });

  const runtime: Runtime = {
    transport,
    invoker,
    events,
    request,
    api,
    subscriptions,
    socket,
    store,
    i18n,
    isMain,
    initialise,
    reloadUser: loadUser,
    // Outside pages open in the user's browser, never in the window.
    async openInBrowser(url: string) {
      const parsed = new URL(url);
      if (parsed.protocol !== "https:" && parsed.protocol !== "http:")
        throw new Error(`Refusing to open ${parsed.protocol} address`);
      await transport.invoke("plugin:shell|open", { path: parsed.toString() });
    },
    async logout() {
      await invoke("logout");
      store.dispatch(parts.config.actions.clientKeysLoaded(null));
      store.dispatch(parts.user.actions.cleared());
      store.dispatch(parts.team.actions.cleared());
      store.dispatch(parts.studios.actions.cleared());
      store.dispatch(parts.userFlags.actions.cleared());
    },
    async signedIn(jwt, user, team) {
      await invoke("set_auth_token", { token: jwt });
      store.dispatch(parts.user.actions.loaded(user as never));
      await teamArrived(team);
      void loadUserFlags();
      void transport
        .invoke("bring_window_to_front", {})
        .catch((error) => console.warn("Failed to bring the window to the front", error));
      console.info("User logged in");
    },
  };

  async function loadUserFlags() {
    store.dispatch(parts.userFlags.actions.loading());
    try {
      const answer = await api.userFlags();
      store.dispatch(parts.userFlags.actions.loaded(answer.userFlags.map((f) => f.name)));
    } catch (error) {
      console.error("Fetch userFlags", error);
      store.dispatch(parts.userFlags.actions.failed(loadError(error)));
    }
  }

  function teamEvent(body: SubscriptionBody) {
    const data = body.data as never;
    switch (body.type) {
      case "teamUpdated":
        return store.dispatch(parts.team.actions.updated(data));
      case "castCreated":
        return store.dispatch(parts.casts.actions.created(data));
      case "castUpdated":
        return store.dispatch(parts.casts.actions.updated(data));
      case "castDeleted":
        return store.dispatch(parts.casts.actions.deleted((body.data as { id: string }).id));
      case "destinationCreated":
        return store.dispatch(parts.destinations.actions.created(data));
      case "destinationUpdated":
        return (liveTeamEvent(runtime, body), store.dispatch(parts.destinations.actions.updated(data)));
      case "destinationDeleted":
        return store.dispatch(parts.destinations.actions.deleted((body.data as { id: string }).id));
      default:
        return liveTeamEvent(runtime, body);
    }
  }

  async function clientKeys() {
    const stored = store.getState().config.clientKeys;
    if (stored) return stored;
    const keys = await invoke("get_client_keys", {});
    store.dispatch(parts.config.actions.clientKeysLoaded(keys));
    return keys;
  }

  let teamKey: string | null = null;
  async function teamArrived(team: Team) {
    store.dispatch(parts.team.actions.loaded(team));
    const key = `team:${team.id}`;
    if (teamKey !== key) {
      if (teamKey) subscriptions.unsubscribe(teamKey);
      teamKey = key;
      void subscriptions.subscribe(key, teamEvent, {
        token: async () => {
          const keys = await clientKeys();
          const answer = await api.wsToken({
            clientIdPrivateKey: keys.clientIdPrivateKey,
            clientSessionIdSalt: keys.clientSessionIdSalt,
            resourceId: team.id,
            resourceType: "team",
          });
          return answer.token;
        },
      });
    }
    store.dispatch(parts.studios.actions.loading());
    try {
      const { studios } = await api.studios(team.id);
      if (studios.length === 0) console.error("No studios found for team");
      store.dispatch(parts.studios.actions.loaded(studios));
      if (studios[0]) void loadStudio(studios[0].id);
    } catch (error) {
      console.error("Fetch studios", error);
      store.dispatch(parts.studios.actions.failed(loadError(error)));
    }
    store.dispatch(parts.destinations.actions.loading());
    api.destinations(team.id).then(
      ({ destinations }) => store.dispatch(parts.destinations.actions.loaded({ teamId: team.id, destinations })),
      (error) => (console.error("Fetch destinations", error), store.dispatch(parts.destinations.actions.failed())),
    );
  }

  async function loadStudio(id: string) {
    try {
      const event = await invoke("get_studio_state", { id });
      store.dispatch(parts.studio.actions.event(event));
    } catch {
      store.dispatch(parts.studio.actions.failed());
    }
  }

  async function loadUser() {
    store.dispatch(parts.user.actions.loading());
    // A token the program could not read is a failure, not a signed-out user.
    let stored: string | null;
    try {
      stored = await token();
    } catch (error) {
      console.error("Fetch user", error);
      return void store.dispatch(parts.user.actions.failed("unknown"));
    }
    if (!stored) return void store.dispatch(parts.user.actions.loaded(null));
    try {
      const user = await api.user();
      store.dispatch(parts.user.actions.loaded(user));
      if (user.language && isLanguage(user.language) && user.language !== i18n.language) {
        chooseLanguage(i18n, storage, user.language).catch((error) =>
          console.error("Failed to update local language to match user", error),
        );
      }
    } catch (error) {
      // An expired session is a signed-out user, not a failure.
      if (error instanceof RequestError && error.statusCode === 401)
        return void store.dispatch(parts.user.actions.loaded(null));
      console.error("Fetch user", error);
      return void store.dispatch(parts.user.actions.failed(loadError(error)));
    }
    store.dispatch(parts.team.actions.loading());
    try {
      await teamArrived(await api.team());
    } catch (error) {
      console.error("Fetch team", error);
      store.dispatch(parts.team.actions.failed(loadError(error)));
    }
    await loadUserFlags();
  }

  async function initialise() {
    const all = [
      invoke("get_system_info", {}, { fallback: forms.systemInfoFallback }).then((info) => {
        document.documentElement.setAttribute("data-target-os", info.targetOs);
        store.dispatch(parts.config.actions.systemInfoLoaded(info));
      }),
      invoke("get_theme_mode", {}, { fallback: "dark" as const }).then((mode) =>
        store.dispatch(parts.config.actions.themeModeSet(mode)),
      ),
      clientKeys().catch(() => undefined),
    ];
    if (!isMain) return void (await Promise.all(all));
    void socket.connect();
    const restoreRecordingStart = keepRecordingStart(store, sessionStore);
    startStatusPoll(runtime);
    followSelectedStream(runtime);
    reportRecorderStatus(runtime);
    startLive(runtime);
    await Promise.all([
      ...all,
      loadUser(),
      invoke("get_all_devices", {}).then(
        (list) => store.dispatch(parts.devices.actions.loaded(list)),
        () => undefined,
      ),
      (store.dispatch(parts.recorder.actions.loading()),
      invoke("get_recorder_state", {}).then(
        (reply) => (store.dispatch(parts.recorder.actions.loaded(reply)), restoreRecordingStart()),
        () => store.dispatch(parts.recorder.actions.failed()),
      )),
      invoke("get_monitored_audio_source_ids", {}, { fallback: [] as string[] }).then((ids) =>
        store.dispatch(parts.audio.actions.monitoredLoaded(ids)),
      ),
    ]);
  }
  return runtime;
}

// The page's event listeners: the core's events and the other windows' actions.
export async function registerListeners(runtime: Runtime) {
  const { events, store, transport } = runtime;
  const removals = await Promise.all([
    events.listen(kCrossWindowEvent, forms.crossWindowAction, (received) => {
      const action = receivedAction(transport.label, received);
      if (action) store.dispatch(action);
    }),
    events.listen("studio_event", forms.studioEvent, (event) => {
      const toast = clientJoinedToast(
        store.getState().studio.state?.clients,
        event.studio.clients,
        store.getState().config.clientKeys?.clientId ?? null,
      );
      if (toast) store.dispatch(parts.toasts.actions.added(toast));
      store.dispatch(parts.studio.actions.event(event));
    }),
    // A participant asks this client to unmute: the user decides (the toast's button).
    events.listen("remote_command", forms.remoteCommand, (request) => {
      const asked = askedTracks(request, store.getState().config.clientKeys?.clientId ?? null);
      if (!asked) return;
      store.dispatch(
        parts.toasts.actions.added({
          name: "unmuteRequest",
          values: { from: request.fromClientId, audio: Number(asked.audio), video: Number(asked.video) },
        }),
      );
    }),
    // A background setting the studio brought (loaded with it, or another
    // participant's edit) that cannot show: told where a refused choice is.
    events.listen("virtual_background_error", forms.virtualBackgroundError, (report) => {
      store.dispatch(parts.toasts.actions.added(virtualBackgroundToast(store.getState().studio.state?.graph, report)));
    }),
    // Nobody's picture or sound gets through a link that does not connect,
    // whatever the commands answered: the user hears of it.
    events.listen("media_link_error", forms.mediaLinkError, (report) => {
      const state = store.getState();
      store.dispatch(parts.toasts.actions.added(mediaLinkToast(state.studio.state?.clients, report)));
    }),
    // A page source's navigation ended: its card says when it did not load.
    events.listen("browser_page_load", forms.pageLoad, (load) => store.dispatch(parts.pageLoads.actions.ended(load))),
    events.listen("private_chat_message_created", forms.privateChatMessage, (message) =>
      store.dispatch(parts.privateChat.actions.received(message)),
    ),
    events.listen("media_stream::async_track_ready", { check: () => [] }, () =>
      console.info("Received async track ready event"),
    ),
    events.listen("device_manager_event", forms.deviceManagerEvent, () => {
      runtime.invoker.invoke("get_all_devices", {}).then(
        (list) => store.dispatch(parts.devices.actions.loaded(list)),
        () => undefined,
      );
    }),
  ]);
  return () => Promise.all(removals.map((remove) => remove()));
}

// The notice for clients that a studio event brings and the previous one
// lacked; none when either list is empty (the first event, or a studio left).
// This client itself is nobody's news here: it comes back into the list when
// its link does (after the relay started again, say).
export function clientJoinedToast(before: unknown, after: unknown, ownId: string | null = null): Toast | null {
  type Clients = Record<string, { displayName?: string | null }>;
  const previous = (before ?? {}) as Clients;
  const next = (after ?? {}) as Clients;
  if (Object.keys(previous).length === 0 || Object.keys(next).length === 0) return null;
  const joined = Object.keys(next).filter((id) => !(id in previous) && id !== ownId);
  if (joined.length === 0) return null;
  return { name: "clientJoined", values: { count: joined.length, name: next[joined[0]]?.displayName ?? "" } };
}

// The error notice for a media link given up: what does not get through
// (this client's own tracks, or those of the participant named, by name when
// the studio knows it) and the core's reason.
export function mediaLinkToast(
  clients: unknown,
  report: { peer: string; participantId: string; tracks: { kind: string }[]; error: unknown },
): Toast {
  const kinds = [...new Set(report.tracks.map((track) => track.kind))].sort().join(" and ") || "media";
  const reason = refusalMessage(report.error);
  if (report.peer === "webrtc_publisher")
    return { name: "error", message: `Your ${kinds} could not reach the other participants: ${reason}` };
  const known = (clients ?? {}) as Record<string, { displayName?: string | null } | undefined>;
  const name = known[report.participantId]?.displayName || report.participantId || "another participant";
  return { name: "error", message: `The ${kinds} of ${name} could not reach you: ${reason}` };
}

// The error notice for a camera whose virtual background cannot show: the
// core's reason, after the camera's name (the source's identifier while the
// studio does not hold it yet), since no click of the user's says which.
export function virtualBackgroundToast(
  graph: { sources: unknown } | undefined,
  report: { sourceId: string; error: unknown },
): Toast {
  const sources = (graph?.sources ?? {}) as Record<string, { name?: unknown } | undefined>;
  const name = sources[report.sourceId]?.name;
  const camera = typeof name === "string" && name !== "" ? name : report.sourceId;
  return { name: "error", message: `${camera}: ${refusalMessage(report.error)}` };
}

// The engagement socket follows the team's selected stream.
function followSelectedStream(runtime: Runtime) {
  let castId: string | null = null;
  let engagement: ReturnType<typeof openEngagement> | null = null;
  runtime.store.subscribe(() => {
    const selected = runtime.store.getState().team.value?.selectedCastId ?? null;
    if (selected === castId) return;
    castId = selected;
    engagement?.close();
    engagement = castId ? openEngagement(runtime, castId) : null;
  });
}

// Controller clients follow the recorder's status through this report.
function reportRecorderStatus(runtime: Runtime) {
  let status: string | undefined;
  runtime.store.subscribe(() => {
    const next = runtime.store.getState().recorder.reply?.currentState.status;
    if (next === undefined || next === status) return;
    status = next;
    void runtime.events.emit("frontend_state_update", {
      action: "recorder_status_update",
      payload: { status },
      timestamp: Date.now(),
    });
  });
}

// The status page, every minute from start-up.
function startStatusPoll(runtime: Runtime) {
  const poll = async () => {
    try {
      const summary = await runtime.request<{ ongoing_incidents?: Record<string, unknown>[] }>({
        url: `${statusUrl()}/api/v1/summary`,
        retries: 1,
        timeoutMs: 15_000,
      });
      const alerts = (summary.ongoing_incidents ?? []).map((incident) => ({
        id: String(incident.id),
        name: String(incident.name ?? ""),
        body: String(incident.last_update_message ?? ""),
        impact: String(incident.current_worst_impact ?? ""),
        platforms: Array.isArray(incident.affected_components)
          ? incident.affected_components.map((c) => String((c as { name?: string }).name ?? c))
          : [],
        startedAt: String(incident.last_update_at ?? ""),
      }));
      runtime.store.dispatch(parts.statusAlerts.actions.loaded(alerts));
    } catch (error) {
      console.error("Get status alerts", error);
    }
  };
  void poll();
  setInterval(poll, 60_000);
}

// The engagement socket of the selected stream.
export function openEngagement(runtime: Runtime, castId: string) {
  const { store, api } = runtime;
  store.dispatch(parts.engagement.actions.reset());
  let socket!: ReconnectingSocket;
  const channel = new AcknowledgedChannel(
    (envelope) => socket.send(envelope),
    (body) => {
      const b = body as { type?: string; [key: string]: unknown };
      const a = parts.engagement.actions;
      if (b.type === "comments") store.dispatch(a.commentsReceived(validComments(b.comments)));
      else if (b.type === "commentDeleted") store.dispatch(a.commentDeleted(String(b.id)));
      else if (b.type === "reactions") store.dispatch(a.reactionsReceived(b.reactions as never));
      else if (b.type === "liveViewerCount")
        store.dispatch(a.viewerCount({ feedId: String(b.feedId), liveViewerCount: Number(b.liveViewerCount) }));
      else if (b.type === "chatBanCreated") store.dispatch(a.chatBanCreated(b as never));
      else if (b.type === "error") recordFeedError(runtime, b);
    },
  );
  socket = new ReconnectingSocket({
    url: async () => {
      const keys = store.getState().config.clientKeys;
      if (!keys) throw new Error("no client keys");
      const { token } = await api.wsToken({
        clientIdPrivateKey: keys.clientIdPrivateKey,
        clientSessionIdSalt: keys.clientSessionIdSalt,
        resourceId: castId,
        resourceType: "cast",
      });
      return `${websocketBase()}/ws/engagement/${encodeURIComponent(castId)}?${new URLSearchParams({ token })}`;
    },
    heartbeatTimeoutMs: 25_000,
    minReconnectMs: 2_000,
    maxReconnectMs: 60_000,
    pingIntervalMs: 10_000,
    onMessage: (data) => channel.received(data),
    onOpen: () => channel.reopened(),
  });
  void socket.connect();
  return { channel, close: () => socket.close() };
}
