// The one way the interface calls the core's commands: behind the readiness
// gate, watched by a slow-call timer, each answer checked against its form.
import { faultLines, type Form } from "./forms";
import type { CommandName } from "./commands";
import type { Transport } from "./transport";

export interface Logger {
  warn(...items: unknown[]): void;
  error(...items: unknown[]): void;
  info(...items: unknown[]): void;
}

export interface Clock {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const realClock: Clock = {
  setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export const kSlowCallMs = 10_000;
export const kReadyRetryMs = 100;

export class AssertError extends Error {
  constructor(readonly lines: string[]) {
    super(`AssertError\n${lines.join("\n")}`);
    this.name = "AssertError";
  }
}

export interface InvokeOptions<T> {
  form?: Form<T>;
  fallback?: T | (() => T);
}

// Arguments and answers that carry credentials never reach a log line.
// An RTMP address carries the destination's stream key.
const recorderReplyKeys = ["currentState", "completedOutputs"];
const secretArgs: Record<string, string[]> = { set_auth_token: ["token"], add_rtmp_output: ["request"] };
const secretAnswers: Record<string, string[]> = {
  get_client_keys: ["clientIdPrivateKey", "clientSessionIdSalt", "clientSessionId"],
  add_rtmp_output: ["output"],
  remove_output: ["output"],
  get_recorder_state: recorderReplyKeys,
  update_recorder_status: recorderReplyKeys,
  restart_recorder: recorderReplyKeys,
  update_config: recorderReplyKeys,
};

function withoutKeys(value: unknown, keys: string[] | undefined): unknown {
  if (!keys || typeof value !== "object" || value === null || Array.isArray(value)) return value;
  return Object.fromEntries(Object.entries(value).filter(([key]) => !keys.includes(key)));
}

export type Invoke = <T = void>(command: CommandName, args?: object, options?: InvokeOptions<T>) => Promise<T>;

export interface Invoker {
  invoke: Invoke;
  // Called directly: no gate, no timer, no form.
  direct(command: string): Promise<unknown>;
}

export function createInvoker(transport: Transport, log: Logger = console, clock: Clock = realClock): Invoker {
  let gate: Promise<void> | null = null;
  const sleep = (ms: number) => new Promise<void>((resolve) => clock.setTimeout(resolve, ms));

  const ready = () =>
    (gate ??= (async () => {
      // The core answers success once its state is there and refuses the
      // call before; what either carries is not read.
      for (;;) {
        const ready = await transport.invoke("is_app_state_ready", {}).then(
          () => true,
          () => false,
        );
        if (ready) return;
        await sleep(kReadyRetryMs);
      }
    })());

  async function invoke<T>(command: string, args: object = {}, options: InvokeOptions<T> = {}): Promise<T> {
    await ready();
    const shown = withoutKeys(args, secretArgs[command]);
    let late = false;
    const timer = clock.setTimeout(() => {
      late = true;
      log.warn(`${command} command is slow (potential deadlock?)`, shown);
    }, kSlowCallMs);
    const settled = () => {
      clock.clearTimeout(timer);
      if (late) log.warn(`Command ${command} completed after timeout`, shown);
    };
    try {
      let answer: unknown;
      try {
        answer = await transport.invoke(command, args);
      } finally {
        settled();
      }
      if (!options.form) return undefined as T;
      const faults = options.form.check(answer);
      if (faults.length > 0) {
        const lines = faultLines(faults);
        log.error("AssertError", withoutKeys(answer, secretAnswers[command]), lines.join("\n"));
        throw new AssertError(lines);
      }
      return answer as T;
    } catch (error) {
      log.error(`Failed to invoke ${command}`, error);
      if ("fallback" in options) {
        const fallback = options.fallback;
        return typeof fallback === "function" ? (fallback as () => T)() : (fallback as T);
      }
      throw error;
    }
  }

  return { invoke: invoke as Invoke, direct: (command) => transport.invoke(command, {}) };
}
