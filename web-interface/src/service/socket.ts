// A websocket that stays open: heartbeat, ping, randomised growing reconnect
// delay. Every message re-arms the heartbeat and resets the delay.

export type SocketStatus = "connecting" | "connected" | "permanentlyClosed";

// The standard ready states (named here so that any WebSocket class serves).
const CONNECTING = 0;
const OPEN = 1;

export interface SocketOptions {
  url: () => Promise<string> | string;
  heartbeatTimeoutMs: number;
  minReconnectMs: number;
  maxReconnectMs: number;
  pingIntervalMs: number;
  onMessage: (data: unknown) => void;
  onOpen?: () => void;
  onStatus?: (status: SocketStatus) => void;
  log?: Pick<Console, "info" | "warn" | "error">;
  open?: (url: string) => WebSocket;
  now?: () => number;
  random?: () => number;
}

export class ReconnectingSocket {
  private socket: WebSocket | null = null;
  private timers: ReturnType<typeof setInterval>[] = [];
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private delay: number;
  private heartbeat = 0;
  status: SocketStatus = "connecting";

  constructor(private readonly options: SocketOptions) {
    this.delay = options.minReconnectMs;
  }

  private get log() {
    return this.options.log ?? console;
  }
  private now() {
    return (this.options.now ?? Date.now)();
  }
  private setStatus(status: SocketStatus) {
    this.status = status;
    this.options.onStatus?.(status);
  }

  async connect() {
    if (this.status === "permanentlyClosed") return;
    let url: string;
    try {
      url = await this.options.url();
    } catch (error) {
      this.log.warn("Socket address unavailable", error);
      this.scheduleReconnect();
      return;
    }
    if ((this.status as SocketStatus) === "permanentlyClosed") return;
    const socket = (this.options.open ?? ((u) => new WebSocket(u)))(url);
    this.socket = socket;
    socket.onopen = () => {
      this.setStatus("connected");
      this.heartbeat = this.now();
      const { pingIntervalMs, heartbeatTimeoutMs } = this.options;
      this.timers.push(setInterval(() => this.sendText("ping"), pingIntervalMs));
      this.timers.push(
        setInterval(() => {
          if (this.now() - this.heartbeat > heartbeatTimeoutMs && this.socket?.readyState === OPEN) {
            this.log.warn("Socket heartbeat timeout, reconnecting");
            this.reconnect();
          }
        }, heartbeatTimeoutMs / 5),
      );
      this.options.onOpen?.();
    };
    socket.onmessage = (message) => {
      this.heartbeat = this.now();
      this.delay = this.options.minReconnectMs;
      const text = String(message.data);
      if (text === "ping") return this.sendText("pong");
      if (text === "pong") return;
      let data: unknown;
      try {
        data = JSON.parse(text);
      } catch (error) {
        this.log.warn("Socket message is not JSON", error);
        return;
      }
      this.options.onMessage(data);
    };
    socket.onclose = (event) => {
      this.log.info("Socket closed", event.code);
      this.reconnect();
    };
    socket.onerror = () => {};
  }

  private stopTimers() {
    for (const timer of this.timers) clearInterval(timer);
    this.timers = [];
    if (this.reconnectTimer) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
  }

  private dropSocket() {
    const old = this.socket;
    this.socket = null;
    if (!old) return;
    old.onopen = old.onmessage = old.onclose = null;
    old.onerror = () => {};
    if (old.readyState === OPEN || old.readyState === CONNECTING) old.close();
  }

  private scheduleReconnect() {
    if (this.status === "permanentlyClosed") return;
    this.setStatus("connecting");
    const wait = Math.floor(this.delay * (0.75 + (this.options.random ?? Math.random)() * 0.5));
    this.reconnectTimer = setTimeout(() => void this.connect(), wait);
    this.delay = Math.min(this.delay * 2, this.options.maxReconnectMs);
  }

  reconnect() {
    this.dropSocket();
    this.stopTimers();
    this.scheduleReconnect();
  }

  private sendText(text: string) {
    if (this.socket?.readyState !== OPEN) return false;
    try {
      this.socket.send(text);
      return true;
    } catch (error) {
      this.log.error("Send socket message", error);
      return false;
    }
  }

  // Dropped while the socket is not open.
  send(message: unknown) {
    return this.sendText(JSON.stringify(message));
  }

  close() {
    this.setStatus("permanentlyClosed");
    this.dropSocket();
    this.stopTimers();
  }
}

export const randomId = (length = 24, random: () => number = Math.random) => {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  return Array.from({ length }, () => alphabet[Math.floor(random() * alphabet.length)]).join("");
};

// Envelopes that are acknowledged: unacknowledged ones are sent again on
// every reopen; a received one is acknowledged each time and passed on once.
export class AcknowledgedChannel {
  private readonly unacknowledged = new Map<string, unknown>();
  private readonly seen = new Set<string>();

  constructor(
    private readonly send: (envelope: unknown) => void,
    private readonly deliver: (body: unknown) => void,
  ) {}

  post(body: unknown, id = randomId()) {
    const envelope = { kind: "msg", id, body };
    this.unacknowledged.set(id, envelope);
    this.send(envelope);
  }

  reopened() {
    for (const envelope of this.unacknowledged.values()) this.send(envelope);
  }

  received(data: unknown) {
    if (typeof data !== "object" || data === null) return;
    const envelope = data as { kind?: unknown; id?: unknown; body?: unknown };
    if (typeof envelope.id !== "string") return;
    if (envelope.kind === "ack") {
      this.unacknowledged.delete(envelope.id);
    } else if (envelope.kind === "msg") {
      this.send({ kind: "ack", id: envelope.id });
      if (this.seen.has(envelope.id)) return;
      this.seen.add(envelope.id);
      this.deliver(envelope.body);
    }
  }

  pending() {
    return this.unacknowledged.size;
  }
}

export interface SubscriptionBody {
  eventId: string;
  type: string;
  data: unknown;
}

interface Subscription {
  cursor?: string;
  seen: Set<string>;
  startedAt: number;
  historyWindowMs?: number;
  token?: () => Promise<string | undefined>;
  handler: (body: SubscriptionBody) => void;
}

// Keys on the subscription socket: resumed from their last cursor, each
// event handled once.
export class Subscriptions {
  private readonly keys = new Map<string, Subscription>();

  constructor(
    private readonly send: (message: unknown) => void,
    private readonly log: Pick<Console, "warn"> = console,
    private readonly now: () => number = Date.now,
  ) {}

  has(key: string) {
    return this.keys.has(key);
  }

  async subscribe(
    key: string,
    handler: (body: SubscriptionBody) => void,
    options: { historyWindowMs?: number; token?: () => Promise<string | undefined> } = {},
  ) {
    if (this.keys.has(key)) {
      this.log.warn("Already subscribed to this key");
      return;
    }
    const subscription: Subscription = { seen: new Set(), startedAt: this.now(), handler, ...options };
    this.keys.set(key, subscription);
    await this.sendSubscribe(key, subscription);
  }

  unsubscribe(key: string) {
    if (!this.keys.delete(key)) return;
    this.send({ type: "unsubscribe", data: { key } });
  }

  private async sendSubscribe(key: string, subscription: Subscription) {
    const token = subscription.token ? await subscription.token() : undefined;
    if (this.keys.get(key) !== subscription) return;
    const data: Record<string, unknown> = { key, token };
    if (subscription.cursor !== undefined) data.cursor = subscription.cursor;
    else data.historyWindowMs = subscription.historyWindowMs ?? this.now() - subscription.startedAt + 2_000;
    this.send({ type: "subscribe", data });
  }

  async reopened() {
    await Promise.all([...this.keys].map(([key, subscription]) => this.sendSubscribe(key, subscription)));
  }

  received(data: unknown) {
    if (typeof data !== "object" || data === null) return;
    const message = data as { key?: unknown; cursor?: unknown; body?: SubscriptionBody };
    const subscription = typeof message.key === "string" ? this.keys.get(message.key) : undefined;
    if (!subscription || !message.body || typeof message.body.eventId !== "string") return;
    if (typeof message.cursor === "string") subscription.cursor = message.cursor;
    if (subscription.seen.has(message.body.eventId)) return;
    subscription.seen.add(message.body.eventId);
    subscription.handler(message.body);
  }
}
