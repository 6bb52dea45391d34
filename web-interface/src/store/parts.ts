// The interface's state: named parts, each changed only by its named actions.
import { createSlice, freeze, type PayloadAction } from "@reduxjs/toolkit";
import type { ClientKeys, Device, StudioEvent, SystemInfo, ThemeMode } from "../ipc/schemas";
import { sortDevices } from "./deviceOrder";
import { recorder } from "./recorder";
import { recordings } from "./recordings";
import {
  exampleComment,
  type LoadError,
  type User,
  type Team,
  type Studio,
  type Destination,
  type Feed,
  type Cast,
  type Comment,
  type ChatMessage,
  type StatusAlert,
  type Toast,
} from "../model/records";

const loadable = <T>(value: T) => ({ value, loading: false, error: null as LoadError | null });

// A newer or equal `updatedAt` replaces the stored record; an older one does not.
export const newerOrEqual = (stored: { updatedAt: string } | null | undefined, next: { updatedAt: string }) =>
  !stored || Date.parse(next.updatedAt) >= Date.parse(stored.updatedAt);

export const config = createSlice({
  name: "config",
  initialState: {
    systemInfo: null as SystemInfo | null,
    themeMode: "dark" as ThemeMode,
    clientKeys: null as ClientKeys | null,
  },
  reducers: {
    systemInfoLoaded: (state, action: PayloadAction<SystemInfo>) => void (state.systemInfo = action.payload),
    themeModeSet: (state, action: PayloadAction<ThemeMode>) => void (state.themeMode = action.payload),
    clientKeysLoaded: (state, action: PayloadAction<ClientKeys | null>) => void (state.clientKeys = action.payload),
  },
});

export const user = createSlice({
  name: "user",
  initialState: loadable<User | null>(null),
  reducers: {
    loading: (state) => void ((state.loading = true), (state.error = null)),
    loaded: (state, action: PayloadAction<User | null>) =>
      void ((state.value = action.payload), (state.loading = false), (state.error = null)),
    failed: (state, action: PayloadAction<LoadError>) => void ((state.loading = false), (state.error = action.payload)),
    cleared: () => loadable<User | null>(null),
  },
});

export const team = createSlice({
  name: "team",
  initialState: loadable<Team | null>(null),
  reducers: {
    loading: (state) => void ((state.loading = true), (state.error = null)),
    loaded: (state, action: PayloadAction<Team | null>) =>
      void ((state.value = action.payload), (state.loading = false), (state.error = null)),
    updated: (state, action: PayloadAction<Team>) => {
      const next = action.payload;
      if (!state.value || state.value.id !== next.id || newerOrEqual(state.value, next)) state.value = next;
    },
    failed: (state, action: PayloadAction<LoadError>) => void ((state.loading = false), (state.error = action.payload)),
    cleared: () => loadable<Team | null>(null),
  },
});

export const studios = createSlice({
  name: "studios",
  initialState: { ...loadable<Studio[]>([]), selectedId: null as string | null },
  reducers: {
    loading: (state) => void ((state.loading = true), (state.error = null)),
    loaded: (state, action: PayloadAction<Studio[]>) => {
      state.value = action.payload;
      state.loading = false;
      state.error = action.payload.length === 0 ? "unknown" : null;
      state.selectedId = action.payload[0]?.id ?? null;
    },
    selected: (state, action: PayloadAction<string>) => void (state.selectedId = action.payload),
    failed: (state, action: PayloadAction<LoadError>) => void ((state.loading = false), (state.error = action.payload)),
    cleared: () => ({ ...loadable<Studio[]>([]), selectedId: null }),
  },
});

export const kSidePanels = ["chat", "banners", "guests", "themes"] as const;
export type SidePanel = (typeof kSidePanels)[number];

export const studio = createSlice({
  name: "studio",
  initialState: {
    state: null as StudioEvent["studio"] | null,
    activeSourceNodes: [] as StudioEvent["activeSourceNodes"],
    selectedNodeId: null as string | null,
    copiedNodeId: null as string | null,
    // The side panel the right column shows while no node is selected.
    sidePanel: "chat" as SidePanel,
    error: false,
  },
  reducers: {
    event: (state, action: PayloadAction<StudioEvent>) => {
      // A node selected in one scene is not edited from another: choosing
      // another scene leaves the selection behind.
      const sceneId = action.payload.studio.settings.activeSceneId;
      if (state.state && state.state.settings.activeSceneId !== sceneId) state.selectedNodeId = null;
      // Frozen at the top only: the store would otherwise walk and freeze
      // every record of a large studio on each event, which cost more than
      // parsing it. The records are replaced whole by the next event and
      // never edited in place.
      state.state = freeze(action.payload.studio);
      state.activeSourceNodes = freeze(action.payload.activeSourceNodes);
      state.error = false;
    },
    failed: (state) => void (state.error = true),
    nodeSelected: (state, action: PayloadAction<string | null>) => void (state.selectedNodeId = action.payload),
    nodeCopied: (state, action: PayloadAction<string | null>) => void (state.copiedNodeId = action.payload),
    sidePanelChosen: (state, action: PayloadAction<SidePanel>) => void (state.sidePanel = action.payload),
  },
});

export const devices = createSlice({
  name: "devices",
  initialState: { list: [] as Device[] },
  reducers: { loaded: (state, action: PayloadAction<Device[]>) => void (state.list = sortDevices(action.payload)) },
});

export const audio = createSlice({
  name: "audio",
  initialState: { monitored: [] as string[] },
  reducers: { monitoredLoaded: (state, action: PayloadAction<string[]>) => void (state.monitored = action.payload) },
});

function upsertNewer<T extends { id: string; updatedAt: string }>(list: T[], next: T) {
  const index = list.findIndex((item) => item.id === next.id);
  if (index < 0) list.push(next);
  else if (newerOrEqual(list[index], next)) list[index] = next;
}

export const casts = createSlice({
  name: "casts",
  initialState: { list: [] as Cast[], loading: false },
  reducers: {
    loaded: (state, action: PayloadAction<Cast[]>) => void ((state.list = action.payload), (state.loading = false)),
    created: (state, action: PayloadAction<Cast>) =>
      void (state.list.some((c) => c.id === action.payload.id) || state.list.push(action.payload)),
    // A stream sent without its feeds keeps the ones stored.
    updated: (state, action: PayloadAction<Cast>) => {
      const stored = state.list.find((c) => c.id === action.payload.id);
      upsertNewer(
        state.list,
        action.payload.feeds || !stored?.feeds ? action.payload : { ...action.payload, feeds: stored.feeds },
      );
    },
    deleted: (state, action: PayloadAction<string>) =>
      void (state.list = state.list.filter((c) => c.id !== action.payload)),
    feedCreated: (state, action: PayloadAction<Feed>) => {
      const cast = state.list.find((c) => c.id === action.payload.castId);
      if (cast && !cast.feeds?.some((f) => f.id === action.payload.id))
        cast.feeds = [...(cast.feeds ?? []), action.payload];
    },
    feedUpdated: (state, action: PayloadAction<Feed>) => {
      const cast = state.list.find((c) => c.id === action.payload.castId);
      if (cast) upsertNewer((cast.feeds ??= []), action.payload);
    },
    feedDeleted: (state, action: PayloadAction<string>) => {
      for (const cast of state.list)
        if (cast.feeds?.some((f) => f.id === action.payload))
          cast.feeds = cast.feeds.filter((f) => f.id !== action.payload);
    },
  },
});

export const destinations = createSlice({
  name: "destinations",
  initialState: { list: [] as Destination[], loading: false },
  reducers: {
    loading: (state) => void (state.loading = true),
    // The team's list as the service answered it. The team's socket replays
    // recent events and may bring one before the answer arrives: what it
    // brought stays, the newer copy winning.
    loaded: (state, action: PayloadAction<{ teamId: string; destinations: Destination[] }>) => {
      const { teamId, destinations } = action.payload;
      const brought = state.list.filter((d) => d.teamId === teamId);
      state.list = [...destinations];
      for (const destination of brought) upsertNewer(state.list, destination);
      state.loading = false;
    },
    failed: (state) => void (state.loading = false),
    created: (state, action: PayloadAction<Destination>) =>
      void (state.list.some((d) => d.id === action.payload.id) || state.list.push(action.payload)),
    updated: (state, action: PayloadAction<Destination>) => upsertNewer(state.list, action.payload),
    deleted: (state, action: PayloadAction<string>) =>
      void (state.list = state.list.filter((d) => d.id !== action.payload)),
  },
});

export const kMaxComments = 3_000;
const commentTime = (c: Comment) => (typeof c.createdAt === "number" ? c.createdAt : Date.parse(c.createdAt));

export const engagement = createSlice({
  name: "engagement",
  initialState: () => ({
    comments: [exampleComment()] as Comment[],
    reactions: [] as unknown[],
    viewerCounts: {} as Record<string, number>,
    chatBans: [] as { platform: string; feedId: string; bannedUserId: string }[],
  }),
  reducers: {
    reset: () => ({ comments: [exampleComment()], reactions: [], viewerCounts: {}, chatBans: [] }),
    commentsReceived: (state, action: PayloadAction<Comment[]>) => {
      const known = new Set(state.comments.map((c) => c.id));
      const fresh = action.payload.filter((c) => !known.has(c.id) && (known.add(c.id), true));
      if (fresh.length === 0) return;
      const merged = [...state.comments, ...fresh].sort((a, b) => commentTime(a) - commentTime(b));
      state.comments = merged.slice(-kMaxComments) as typeof state.comments;
    },
    commentDeleted: (state, action: PayloadAction<string>) =>
      void (state.comments = state.comments.filter((c) => c.id !== action.payload)),
    reactionsReceived: (state, action: PayloadAction<unknown[]>) => void state.reactions.push(...action.payload),
    viewerCount: (state, action: PayloadAction<{ feedId: string; liveViewerCount: number }>) => {
      if (state.viewerCounts[action.payload.feedId] !== action.payload.liveViewerCount)
        state.viewerCounts[action.payload.feedId] = action.payload.liveViewerCount;
    },
    chatBanCreated: (state, action: PayloadAction<{ platform: string; feedId: string; bannedUserId: string }>) => {
      const ban = action.payload;
      state.chatBans.push(ban);
      if (ban.platform === "twitch" || ban.platform === "youtube") {
        state.comments = state.comments.filter((c) => !(c.feedId === ban.feedId && c.author.id === ban.bannedUserId));
      }
    },
  },
});

export const privateChat = createSlice({
  name: "privateChat",
  initialState: { messages: [] as ChatMessage[] },
  reducers: {
    // Kept ordered by creation time; a message with a known identifier is replaced.
    received: (state, action: PayloadAction<ChatMessage>) => {
      const others = state.messages.filter((m) => m.id !== action.payload.id);
      const at = others.findIndex((m) => m.createdAt > action.payload.createdAt);
      others.splice(at < 0 ? others.length : at, 0, action.payload);
      state.messages = others;
    },
  },
});

export const kDefaultAvatarId = "default";
export const avatars = createSlice({
  name: "avatars",
  initialState: { list: [] as { id: string; name: string; url: string }[], selectedId: kDefaultAvatarId },
  reducers: {
    loaded: (state, action: PayloadAction<{ id: string; name: string; url: string }[]>) =>
      void (state.list = action.payload),
    selected: (state, action: PayloadAction<string>) => void (state.selectedId = action.payload),
  },
});

export const statusAlerts = createSlice({
  name: "statusAlerts",
  initialState: { current: [] as StatusAlert[], seen: [] as string[] },
  reducers: {
    loaded: (state, action: PayloadAction<StatusAlert[]>) => void (state.current = action.payload),
    seen: (state) => void (state.seen = [...new Set([...state.seen, ...state.current.map((a) => a.id)])]),
  },
});

export const toasts = createSlice({
  name: "toasts",
  initialState: { pending: [] as Toast[] },
  reducers: {
    // At most one pending toast per name.
    added: (state, action: PayloadAction<Toast>) =>
      void (state.pending.some((t) => t.name === action.payload.name) || state.pending.push(action.payload)),
    dismissed: (state, action: PayloadAction<string>) =>
      void (state.pending = state.pending.filter((t) => t.name !== action.payload)),
  },
});

export const userFlags = createSlice({
  name: "userFlags",
  initialState: loadable<string[]>([]),
  reducers: {
    loading: (state) => void ((state.loading = true), (state.error = null)),
    loaded: (state, action: PayloadAction<string[]>) =>
      void ((state.value = action.payload), (state.loading = false), (state.error = null)),
    set: (state, action: PayloadAction<string>) =>
      void (state.value.includes(action.payload) || state.value.push(action.payload)),
    failed: (state, action: PayloadAction<LoadError>) => void ((state.loading = false), (state.error = action.payload)),
    cleared: () => loadable<string[]>([]),
  },
});

// How each page source's last navigation ended, by source: the address and
// why it did not load (null when it did), as the core reports it.
export const pageLoads = createSlice({
  name: "pageLoads",
  initialState: { bySource: {} as Record<string, { url: string; error: string | null }> },
  reducers: {
    ended: (state, action: PayloadAction<{ sourceId: string; url: string; error: string | null }>) =>
      void (state.bySource[action.payload.sourceId] = { url: action.payload.url, error: action.payload.error }),
  },
});

export const parts = {
  config,
  user,
  team,
  studios,
  studio,
  devices,
  audio,
  recorder,
  casts,
  destinations,
  recordings,
  engagement,
  privateChat,
  avatars,
  statusAlerts,
  toasts,
  userFlags,
  pageLoads,
};
