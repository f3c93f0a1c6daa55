import { invoke } from "./invoke";

/** The native folder picker for one folder: the chosen path, or null when cancelled. */
export function openFolder(title: string): Promise<string | null> {
  return invoke<string | null>("plugin:dialog|open", { directory: true, multiple: false, title });
}
