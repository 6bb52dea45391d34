#pragma once

// The script put into every page before its own scripts run: the page's
// side of IPC and of the event bus, frozen on `window.__QUILLMOOR__`.
// Calls travel to the native layer as [command, argumentsJsonText] through
// the "quillmoor" message handler, whose reply is the JSON text
// {"ok": true, "value": V} or {"ok": false, "error": E}. Native events
// arrive through `dispatch(event, payload)`.

#include <string_view>

namespace webview {

inline constexpr std::string_view kMessageHandler = "quillmoor";

inline constexpr std::string_view kBridgeScript = R"js((() => {
  if (window.__QUILLMOOR__ || !window.webkit || !window.webkit.messageHandlers.quillmoor) return;
  const handler = window.webkit.messageHandlers.quillmoor;
  const listeners = new Map();
  let nextListener = 1;

  async function invoke(command, args) {
    const text = JSON.stringify(args === undefined ? {} : args);
    const reply = JSON.parse(await handler.postMessage([String(command), text]));
    if (reply.ok) return reply.value;
    throw reply.error;
  }

  async function listen(event, callback) {
    await invoke("plugin:event|listen", { event: String(event) });
    const id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, callback);
    return async () => {
      const forEvent = listeners.get(event);
      if (forEvent) forEvent.delete(id);
      await invoke("plugin:event|unlisten", { event: String(event), eventId: id });
    };
  }

  const payloadText = (payload) => JSON.stringify(payload === undefined ? null : payload);
  const emit = (event, payload) =>
    invoke("plugin:event|emit", { event: String(event), payload: payloadText(payload) });
  const emitTo = (target, event, payload) =>
    invoke("plugin:event|emit_to", { target: String(target), event: String(event), payload: payloadText(payload) });

  function dispatch(event, payload) {
    const forEvent = listeners.get(event);
    if (!forEvent) return;
    for (const callback of [...forEvent.values()]) {
      try {
        callback({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  Object.defineProperty(window, "__QUILLMOOR__", {
    value: Object.freeze({ invoke, listen, emit, emitTo, dispatch }),
    writable: false,
    configurable: false,
  });
})();)js";

}  // namespace webview
