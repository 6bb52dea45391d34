// The HTTPS client of the service's REST endpoints: bearer token from the
// core, retries with growing randomised delays, timeouts and cancellation.

export interface RequestOptions {
  method?: "GET" | "POST" | "DELETE" | "PUT" | "PATCH";
  url: string;
  body?: unknown;
  query?: Record<string, string | number | boolean | (string | number)[] | undefined | null>;
  signal?: AbortSignal;
  timeoutMs?: number;
  retries?: number;
  shouldRetry?: (error: RequestError) => boolean;
  headers?: Record<string, string>;
}

export class RequestError extends Error {
  override readonly name = "RequestError";
  constructor(
    message: string,
    readonly statusCode: number,
    readonly data: Record<string, unknown>,
    readonly aborted: boolean,
  ) {
    super(message);
  }
  get isNetworkError() {
    return this.statusCode === 0 && !this.aborted;
  }
}

export const kFirstRetryDelayMs = 500;
export const kLargestRetryDelayMs = 2_000;
export const kRetryMultiplier = 1.5;
export const kDefaultTimeoutMs = 7_000;

export const defaultShouldRetry = (error: RequestError) =>
  error.statusCode >= 500 || (error.statusCode === 0 && !error.aborted);

// The wait before attempt `attempt + 1`, `random` in [0, 1).
export const retryDelay = (attempt: number, random: number) =>
  Math.floor(
    Math.min(kFirstRetryDelayMs * kRetryMultiplier ** (attempt - 1), kLargestRetryDelayMs) * (0.75 + random * 0.5),
  );

export interface ClientDeps {
  restBase: () => string;
  token: () => Promise<string | null>;
  fetch?: typeof fetch;
  sleep?: (ms: number, signal?: AbortSignal) => Promise<void>;
  random?: () => number;
}

const isPlainObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" &&
  value !== null &&
  !Array.isArray(value) &&
  Object.getPrototypeOf(value) === Object.prototype;

export const defaultSleep = (ms: number, signal?: AbortSignal) =>
  new Promise<void>((resolve) => {
    const timer = setTimeout(resolve, ms);
    signal?.addEventListener("abort", () => (clearTimeout(timer), resolve()), { once: true });
  });

export function resolveUrl(base: string, url: string, query?: RequestOptions["query"]) {
  const absolute = /^[a-z][a-z0-9+.-]*:/i.test(url) ? url : `${base}${url.startsWith("/") ? "" : "/"}${url}`;
  const target = new URL(absolute);
  for (const [key, value] of Object.entries(query ?? {})) {
    if (value === undefined || value === null) continue;
    // Lists are written as repeated keys, without brackets.
    for (const item of Array.isArray(value) ? value : [value]) target.searchParams.append(key, String(item));
  }
  return target.toString();
}

export function createClient(deps: ClientDeps) {
  const doFetch = deps.fetch ?? ((...args: Parameters<typeof fetch>) => fetch(...args));
  const sleep = deps.sleep ?? defaultSleep;
  const random = deps.random ?? Math.random;

  async function attempt<T>(options: RequestOptions): Promise<T> {
    const base = deps.restBase();
    const url = resolveUrl(base, options.url, options.query);
    const headers: Record<string, string> = { ...options.headers };
    // The token goes only to the service's own REST base.
    if (url.startsWith(`${base}/`) || url === base) {
      const token = await deps.token();
      if (token) headers.Authorization = `Bearer ${token}`;
    }
    let body: BodyInit | undefined;
    if (options.body instanceof FormData) body = options.body;
    else if (options.body !== undefined) {
      headers["Content-Type"] = "application/json";
      body = JSON.stringify(options.body);
    }
    const timeout = new AbortController();
    const timer = setTimeout(() => timeout.abort(), options.timeoutMs ?? kDefaultTimeoutMs);
    const signal = options.signal ? AbortSignal.any([options.signal, timeout.signal]) : timeout.signal;
    try {
      let response: Response;
      try {
        response = await doFetch(url, { method: options.method ?? "GET", headers, body, signal });
      } catch (error) {
        const aborted = options.signal?.aborted ?? false;
        const message =
          timeout.signal.aborted && !aborted
            ? "Request timed out"
            : error instanceof Error
              ? error.message
              : "Unknown request error";
        throw new RequestError(message || "Unknown request error", 0, {}, aborted);
      }
      const text = await response.text().catch(() => "");
      let parsed: unknown = undefined;
      try {
        parsed = text ? JSON.parse(text) : undefined;
      } catch {
        parsed = undefined;
      }
      if (!response.ok) {
        const data = isPlainObject(parsed) ? parsed : {};
        const message =
          typeof data.message === "string" ? data.message : response.statusText || "Unknown request error";
        throw new RequestError(message, response.status, data, false);
      }
      return parsed as T;
    } finally {
      clearTimeout(timer);
    }
  }

  return async function request<T>(options: RequestOptions): Promise<T> {
    const retries = options.retries ?? 0;
    const shouldRetry = options.shouldRetry ?? defaultShouldRetry;
    for (let number = 1; ; number++) {
      try {
        return await attempt<T>(options);
      } catch (error) {
        const failure = error as RequestError;
        if (number > retries || !shouldRetry(failure) || options.signal?.aborted) throw failure;
        await sleep(retryDelay(number, random()), options.signal);
      }
    }
  };
}

export type Request = ReturnType<typeof createClient>;
