#pragma once

// The scripts put into every top-level page before its own scripts run.
//
// The message handler lives in a script world of its own, which only the
// bridge host below enters and only in the top frame: a frame of another
// origin inside our page sees no handler at all. The host and the page's
// side (`window.__QUILLMOOR__`, frozen, in the page's world) talk through
// events on the document, which frames of other origins cannot reach.
//
// A call travels to the native layer as [command, argumentsJsonText,
// address of the sending document]; the address is read in the bridge's
// world, whose objects the page cannot replace, so it names the document
// that sent even when the message arrives after another one has replaced
// it. The reply is the JSON text {"ok": true, "value": V} or {"ok": false,
// "error": E}. Native events arrive through `dispatch(event, payload)`.

#include <string_view>

namespace webview {

inline constexpr std::string_view kMessageHandler = "quillmoor";
inline constexpr std::string_view kBridgeWorld = "quillmoor-bridge";

// In the bridge world. A call's event detail is "<id> <command>\n<args>",
// the reply's "<id> <reply>".
inline constexpr std::string_view kBridgeHostScript = R"js((() => {
  const handler = window.webkit && window.webkit.messageHandlers.quillmoor;
  if (!handler) return;
  const address = () => String(window.location.href);
  document.addEventListener("quillmoor-call", (event) => {
    const detail = String(event.detail);
    const space = detail.indexOf(" ");
    const newline = detail.indexOf("\n");
    const id = detail.slice(0, space);
    const answer = (reply) =>
      document.dispatchEvent(new CustomEvent("quillmoor-reply", { detail: id + " " + reply }));
    handler
      .postMessage([detail.slice(space + 1, newline), detail.slice(newline + 1), address()])
      .then(answer, (error) => answer(JSON.stringify({ ok: false, error: String(error) })));
  });
})();)js";

inline constexpr std::string_view kBridgeScript = R"js((() => {
  if (window.__QUILLMOOR__) return;
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;

  document.addEventListener("quillmoor-reply", (event) => {
    const detail = String(event.detail);
    const space = detail.indexOf(" ");
    const id = Number(detail.slice(0, space));
    const settle = pending.get(id);
    if (!settle) return;
    pending.delete(id);
    settle(JSON.parse(detail.slice(space + 1)));
  });

  async function invoke(command, args) {
    const text = JSON.stringify(args === undefined ? {} : args);
    const id = nextCall++;
    const reply = await new Promise((resolve) => {
      pending.set(id, resolve);
      document.dispatchEvent(new CustomEvent("quillmoor-call", { detail: id + " " + String(command) + "\n" + text }));
    });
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
