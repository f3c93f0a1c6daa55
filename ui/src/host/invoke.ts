// The page's only static link to the host: the frozen global that the host injects before any
// page script runs (docs/bridge.md). Everything else in this folder is loaded on first use.

export interface VelutoneBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
}

declare global {
  interface Window {
    __VELUTONE__?: VelutoneBridge;
  }
}

/** Calls a command or host function; rejects with the host's or the command's message. */
export function invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = window.__VELUTONE__;
  if (!bridge) return Promise.reject("host bridge not available");
  return bridge.invoke(name, args) as Promise<T>;
}
