import { invoke } from "./invoke";

export interface HostEvent<T> {
  event: string;
  payload: T;
}

/**
 * Listens to a host event. The injected script turns the handler into a callback id; the host
 * answers the listener's id, which ends the listening again.
 */
export async function listen<T>(
  event: string,
  handler: (e: HostEvent<T>) => void,
): Promise<() => void> {
  const id = await invoke<number>("plugin:event|listen", { event, handler });
  return () => {
    invoke("plugin:event|unlisten", { event, id }).catch(() => {});
  };
}
