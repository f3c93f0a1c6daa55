/*
 * Supplies the page half of the bridge as one JavaScript string, run in the page before its own
 * scripts. The script picks a random page nonce and sends each call as a JSON message through the
 * WebKit message handler. It keeps pending calls and callback functions in maps keyed by ids that
 * count up from 1. The host answers through the frozen global's _settle and _callback, which look
 * those ids up.
 */
#include "host/bridge_script.hpp"

namespace velutone::host {

// Replies come back as _settle(page, callId, ok, value), callbacks and events as
// _callback(page, callbackId, payload); both ignore what was meant for another document.
std::string_view bridge_script() {
    // The early return makes a second run in the same document do nothing. The nonce is two random
    // 32-bit words in hex, each padded to 8 digits, so it is always 16 characters. Only top-level
    // function values of a plain-object args become callback ids; array or primitive args are sent
    // as they are. A settled call forgets its callbacks, except a successful plugin:event|listen,
    // whose callbacks stay under the returned listener id until an unlisten for that id is sent.
    return R"js((() => {
  if (window.__VELUTONE__) return;
  const handler = window.webkit.messageHandlers.velutone;
  const words = new Uint32Array(2);
  crypto.getRandomValues(words);
  const page = Array.from(words, (w) => w.toString(16).padStart(8, "0")).join("");
  const calls = new Map();
  const callbacks = new Map();
  const listenerCallbacks = new Map();
  let nextCall = 1;
  let nextCallback = 1;

  const forget = (ids) => ids.forEach((id) => callbacks.delete(id));

  function invoke(name, args = {}) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      const owned = [];
      const cmd = String(name);
      // Arguments that cannot be read or sent (a throwing getter, a BigInt, a cycle) reject the
      // call here; the host answers a message it cannot parse.
      try {
        let sent = args;
        if (args !== null && typeof args === "object" && !Array.isArray(args)) {
          sent = {};
          for (const [key, value] of Object.entries(args)) {
            if (typeof value === "function") {
              const cb = nextCallback++;
              callbacks.set(cb, value);
              owned.push(cb);
              sent[key] = cb;
            } else {
              sent[key] = value;
            }
          }
        }
        const message = JSON.stringify({ page, id, cmd, args: sent });
        if (cmd === "plugin:event|unlisten" && sent && listenerCallbacks.has(sent.id)) {
          forget(listenerCallbacks.get(sent.id));
          listenerCallbacks.delete(sent.id);
        }
        calls.set(id, { name: cmd, resolve, reject, owned });
        handler.postMessage(message);
      } catch (e) {
        calls.delete(id);
        forget(owned);
        reject(`invalid arguments of command ${cmd}: ${e}`);
      }
    });
  }

  function settle(to, id, ok, value) {
    const call = to === page && calls.get(id);
    if (!call) return;
    calls.delete(id);
    if (ok && call.name === "plugin:event|listen") listenerCallbacks.set(value, call.owned);
    else forget(call.owned);
    if (ok) call.resolve(value);
    else call.reject(value);
  }

  function callback(to, id, payload) {
    const fn = to === page && callbacks.get(id);
    if (fn) fn(payload);
  }

  Object.defineProperty(window, "__VELUTONE__", {
    value: Object.freeze({ invoke, _settle: settle, _callback: callback }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)js";
}

}  // namespace velutone::host
