// What the screen-share dialog shows and sends: the capture targets of one
// kind, polled from the core while the dialog is open, in a stable order and
// with a normalised identifier that survives the core renumbering nothing.
import type { ScreenCaptureSource } from "../ipc/schemas";
import { realClock, type Clock } from "../ipc/invoker";

export type ScreenKind = "display" | "window" | "app";
export const screenKinds: readonly ScreenKind[] = ["display", "window", "app"];

export interface ListedScreen {
  normalizedId: string;
  source: ScreenCaptureSource;
}

export const kFirstPollMs = 100;
export const kPollEveryMs = 2_000;

const slug = (text: string) =>
  text
    .trim()
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-");

// Name and process (windows, applications) or display identifier, each
// trimmed, lower-cased and reduced to a-z, 0-9 and "-". A window without its
// process details falls back to its own identifier, so that two windows of
// one name stay apart.
export function normalizedScreenId(source: ScreenCaptureSource): string {
  const process = source.type === "window" && "windowInfo" in source ? source.windowInfo : null;
  const owner = process ? String(process.pid) : source.id;
  return [source.name, owner].map(slug).join("-");
}

// Case and accents do not count.
const sortKey = (name: string) => name.normalize("NFD").replace(/\p{M}/gu, "").toLowerCase();

export function listScreens(sources: readonly ScreenCaptureSource[]): ListedScreen[] {
  const listed = sources.map((source) => ({
    normalizedId: normalizedScreenId(source),
    source,
    key: sortKey(source.name),
  }));
  // Equal names keep one order from poll to poll: by the core's identifier.
  const order = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
  listed.sort((a, b) => order(a.key, b.key) || order(a.source.id, b.source.id));
  return listed.map(({ key: _key, ...rest }) => rest);
}

// Thumbnails change with every poll; only a change of the members themselves
// replaces the shown list.
export function sameMembers(a: readonly ListedScreen[], b: readonly ListedScreen[]) {
  if (a.length !== b.length) return false;
  return a.every((item, i) => {
    const other = b[i].source;
    return (
      item.normalizedId === b[i].normalizedId &&
      item.source.id === other.id &&
      item.source.name === other.name &&
      item.source.isActive === other.isActive
    );
  });
}

// A thumbnail is base64 PNG text (or already its data address); anything
// else is not turned into an address the page would load.
export function thumbnailAddress(thumbnail: string | null | undefined): string | null {
  if (!thumbnail) return null;
  const text = thumbnail.startsWith("data:image/png;base64,")
    ? thumbnail.slice("data:image/png;base64,".length)
    : thumbnail;
  return /^[A-Za-z0-9+/]+={0,2}$/.test(text) ? `data:image/png;base64,${text}` : null;
}

// What `add_screen_share_source` gets: the source as listed, without its
// thumbnail, with its normalised identifier.
export function shareRequest(listed: ListedScreen, showCursor: boolean, enableAudio: boolean) {
  const { thumbnail: _thumbnail, ...info } = listed.source;
  return { args: { info: { ...info, normalizedId: listed.normalizedId }, showCursor, enableAudio } };
}

export interface ScreenListState {
  kind: ScreenKind;
  screens: ListedScreen[];
  thumbnails: Record<string, string>;
  loading: boolean;
  error: boolean;
}

// Polls the targets of the chosen kind: 100 ms after start or a change of
// kind, then 2 s after each answer, so that a slow enumeration is never asked
// again before it answers. An answer to a request older than the latest is
// dropped.
export class ScreenSourcePoller {
  private state: ScreenListState;
  private timer: unknown = null;
  private latest = 0;
  private stopped = false;

  constructor(
    private readonly fetch: (kind: ScreenKind) => Promise<ScreenCaptureSource[]>,
    private readonly onChange: (state: ScreenListState) => void,
    private readonly clock: Clock = realClock,
    kind: ScreenKind = "display",
  ) {
    this.state = { kind, screens: [], thumbnails: {}, loading: true, error: false };
    this.schedule(kFirstPollMs);
  }

  setKind(kind: ScreenKind) {
    if (this.stopped || kind === this.state.kind) return;
    this.latest++;
    this.update({ kind, screens: [], thumbnails: {}, loading: true, error: false });
    this.schedule(kFirstPollMs);
  }

  stop() {
    this.stopped = true;
    this.latest++;
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
  }

  private schedule(ms: number) {
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = this.clock.setTimeout(() => {
      this.timer = null;
      void this.poll();
    }, ms);
  }

  private async poll() {
    const request = ++this.latest;
    const kind = this.state.kind;
    let answer: ScreenCaptureSource[] | null = null;
    try {
      answer = await this.fetch(kind);
    } catch {
      answer = null;
    }
    if (this.stopped || request !== this.latest) return;
    if (answer === null) {
      this.update({ ...this.state, loading: false, error: true });
    } else {
      const listed = listScreens(answer);
      let thumbnails = this.state.thumbnails;
      for (const { normalizedId, source } of listed) {
        const address = thumbnailAddress(source.thumbnail);
        if (address && thumbnails[normalizedId] !== address) thumbnails = { ...thumbnails, [normalizedId]: address };
      }
      const screens = sameMembers(this.state.screens, listed) ? this.state.screens : listed;
      this.update({ kind, screens, thumbnails, loading: false, error: false });
    }
    this.schedule(kPollEveryMs);
  }

  private update(next: ScreenListState) {
    this.state = next;
    this.onChange(next);
  }
}
