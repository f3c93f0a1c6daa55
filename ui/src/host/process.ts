import { invoke } from "./invoke";

/** Restarts the application; the promise only settles when the restart fails. */
export function relaunch(): Promise<void> {
  return invoke<void>("plugin:process|restart", {});
}
