import { invoke } from "./invoke";

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export interface Update {
  version: string;
  currentVersion: string;
  notes?: string | null;
  pubDate?: string | null;
  /** Downloads, verifies and installs the release; resolves once it is installed. */
  downloadAndInstall(onEvent: (e: DownloadEvent) => void): Promise<void>;
}

interface UpdateMetadata {
  version: string;
  currentVersion: string;
  notes?: string | null;
  pubDate?: string | null;
  rid: number;
}

/** Asks the self-updater for a newer release: the offered update, or null. */
export async function check(): Promise<Update | null> {
  const meta = await invoke<UpdateMetadata | null>("plugin:updater|check", {});
  if (!meta) return null;
  const { rid, ...info } = meta;
  return {
    ...info,
    downloadAndInstall: async (onEvent) => {
      await invoke("plugin:updater|download_and_install", { rid, onEvent });
    },
  };
}
