// At most one send per interval: the first value leaves at once, later ones
// within the interval wait, and only the last of them leaves when the
// remaining time has passed.

export interface Clock {
  now(): number;
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(timer: unknown): void;
}

const realClock: Clock = {
  now: () => Date.now(),
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
};

export interface Throttled<T> {
  push(value: T): void;
  // Drops a waiting value (the control went away).
  cancel(): void;
}

export function throttle<T>(intervalMs: number, send: (value: T) => void, clock: Clock = realClock): Throttled<T> {
  let lastSent = -Infinity;
  let waiting: { value: T } | null = null;
  let timer: unknown = null;
  const flush = () => {
    timer = null;
    if (!waiting) return;
    const { value } = waiting;
    waiting = null;
    lastSent = clock.now();
    send(value);
  };
  return {
    push(value) {
      const elapsed = clock.now() - lastSent;
      if (elapsed >= intervalMs && timer === null) {
        lastSent = clock.now();
        send(value);
        return;
      }
      waiting = { value };
      if (timer === null) timer = clock.setTimeout(flush, Math.max(0, intervalMs - elapsed));
    },
    cancel() {
      if (timer !== null) clock.clearTimeout(timer);
      timer = null;
      waiting = null;
    },
  };
}
