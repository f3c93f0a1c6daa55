// A stand-in for the host's injected bridge: commands answer from a table of handlers, every
// call is recorded, and host events can be sent to the page's listeners.

type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  name: string;
  args: Record<string, unknown>;
}

export interface FakeBridge {
  calls: Call[];
  callsOf(name: string): Record<string, unknown>[];
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  handle(name: string, handler: Handler): void;
}

const defaults: Record<string, Handler> = {
  get_tageston: () => ({ hz: 431.2, cents_from_base: 13.1, date: "2026-03-14" }),
  "plugin:updater|check": () => null,
  get_ondemand_position: () => null,
  get_local_position: () => null,
  get_now_playing: () => null,
  play_stream: () => null,
  stop_stream: () => null,
  play_ondemand_track: () => null,
  play_local_track: () => null,
  stop_ondemand: () => null,
  stop_local: () => null,
  seek_ondemand: () => null,
  seek_local: () => null,
  start_stimmton: () => null,
  stop_stimmton: () => null,
  toggle_schumann: () => true,
  get_schumann_hz: () => 0,
  fetch_ondemand_library: () => [],
};

/** Installs a fresh bridge; `handlers` replace the defaults by name. */
export function installBridge(handlers: Record<string, Handler> = {}): FakeBridge {
  const table: Record<string, Handler> = { ...defaults, ...handlers };
  const calls: Call[] = [];
  const listeners = new Map<number, { event: string; handler: (e: unknown) => void }>();
  let nextId = 1;
  window.__VELUTONE__ = {
    async invoke(name, args = {}) {
      calls.push({ name, args });
      if (name === "plugin:event|listen") {
        const id = nextId++;
        listeners.set(id, { event: args.event as string, handler: args.handler as never });
        return id;
      }
      if (name === "plugin:event|unlisten") {
        listeners.delete(args.id as number);
        return null;
      }
      const handler = table[name];
      if (!handler) throw `command ${name} not found`;
      return handler(args);
    },
  };
  return {
    calls,
    callsOf: (name) => calls.filter((c) => c.name === name).map((c) => c.args),
    emit(event, payload) {
      for (const l of listeners.values()) if (l.event === event) l.handler({ event, payload });
    },
    listenerCount: (event) => [...listeners.values()].filter((l) => l.event === event).length,
    handle: (name, handler) => void (table[name] = handler),
  };
}

/** A promise with its resolve and reject functions, for answers that arrive later. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets every pending answer and the renders it causes run (works with fake timers too). */
export async function settle() {
  const { act } = await import("@testing-library/preact");
  await act(async () => {
    for (let round = 0; round < 3; round++) {
      await vi.dynamicImportSettled();
      for (let i = 0; i < 20; i++) await Promise.resolve();
    }
  });
}
