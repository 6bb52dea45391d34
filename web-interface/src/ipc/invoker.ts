// The one way the interface calls the core's commands: the arguments
// checked against the command's form before anything is sent, then behind
// the readiness gate, watched by a slow-call timer, the answer checked
// against its form (commands.ts holds both).
import { faultLines } from "./forms";
import { commands, type AnswerOf, type ArgsOf, type CommandForms, type CommandName } from "./commands";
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

// Arguments that do not fit their command's form: the call is never sent.
export class ArgumentError extends Error {
  constructor(
    readonly command: string,
    readonly lines: string[],
  ) {
    super(`Invalid arguments for ${command}\n${lines.join("\n")}`);
    this.name = "ArgumentError";
  }
}

export interface InvokeOptions<T> {
  // What the call answers when the core refuses it or its answer does not fit.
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

// A command whose arguments may all be left out may be called without them.
type WithoutArgs = { [C in CommandName]: object extends ArgsOf<C> ? C : never }[CommandName];
export interface Invoke {
  <C extends CommandName>(command: C, args: ArgsOf<C>, options?: InvokeOptions<AnswerOf<C>>): Promise<AnswerOf<C>>;
  <C extends WithoutArgs>(command: C): Promise<AnswerOf<C>>;
}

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

  async function invoke<T>(command: CommandName, args: object = {}, options: InvokeOptions<T> = {}): Promise<T> {
    const forms: CommandForms | undefined = Object.hasOwn(commands, command) ? commands[command] : undefined;
    const shown = withoutKeys(args, secretArgs[command]);
    const refused = forms ? forms.args.check(args) : [{ path: "/", message: `no command ${command}` }];
    if (!forms || refused.length > 0) {
      const error = new ArgumentError(command, faultLines(refused));
      log.error(`Refused to invoke ${command}`, shown, error.lines.join("\n"));
      throw error;
    }
    await ready();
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
      if (!forms.answer) return undefined as T;
      const faults = forms.answer.check(answer);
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
