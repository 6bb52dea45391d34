// The one listener and the one emitter of the interface's events.
import { faultLines, type Form } from "./forms";
import type { Logger } from "./invoker";
import type { Transport } from "./transport";

export interface Events {
  // Resolves to the removal; a payload that fails its form is logged and dropped.
  listen<T>(event: string, form: Form<T>, handler: (payload: T) => void): Promise<() => Promise<void>>;
  emit(event: string, payload: unknown): Promise<void>;
  emitTo(target: string, event: string, payload: unknown): Promise<void>;
}

export function createEvents(transport: Transport, log: Logger = console): Events {
  return {
    async listen(event, form, handler) {
      const noop = async () => {};
      let remove: () => Promise<void>;
      try {
        remove = await transport.listen(event, ({ payload }) => {
          const faults = form.check(payload);
          if (faults.length > 0) {
            log.error("AssertError", payload, faultLines(faults).join("\n"));
            return;
          }
          handler(payload as Parameters<typeof handler>[0]);
        });
      } catch (error) {
        log.error(`Failed to listen for ${event}`, error);
        return noop;
      }
      return async () => {
        try {
          await remove();
        } catch (error) {
          log.error(`Failed to unlisten for ${event}`, error);
        }
      };
    },
    async emit(event, payload) {
      try {
        await transport.emit(event, payload);
      } catch (error) {
        log.error(`Failed to emit event ${event}`, error);
      }
    },
    async emitTo(target, event, payload) {
      try {
        await transport.emitTo(target, event, payload);
      } catch (error) {
        log.error(
          event === "graphics-input" ? "Failed to emit graphics input event" : `Failed to emit event ${event}`,
          error,
        );
      }
    },
  };
}
