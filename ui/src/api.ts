// The page's whole interface to the program: command names with their argument and result
// types, the event payloads, and the host functions (loaded on first use). Components import
// only this module.
import { invoke } from "./host/invoke";
import type { DownloadEvent, Update } from "./host/updater";

export type { DownloadEvent, Update };

export interface TagestonResult {
  hz: number;
  cents_from_base: number;
  /** UTC date as YYYY-MM-DD. */
  date: string;
}

export interface NowPlaying {
  artist: string;
  title: string;
}

export interface OnDemandTrack {
  track_id: string;
  download_url: string;
  art: string;
  artist: string;
  title: string;
  album: string;
  genre: string;
  label: string | null;
  year: string | null;
  source: string | null;
}

export interface KammertonResult {
  kammerton_hz: number;
  offset_cents: number;
  confidence: number;
  n_pitches: number;
  nearest_tuning: string;
}

export interface LocalTrack {
  path: string;
  filename: string;
  extension: string;
  is_lossless: boolean;
  is_lossy_warning: boolean;
  kammerton: KammertonResult | null;
}

/** The answer of both position commands. */
export interface Position {
  position_ms: number;
  duration_ms: number;
  playing: boolean;
}

type None = Record<string, never>;

export interface Commands {
  play_stream: { args: None; result: null };
  stop_stream: { args: None; result: null };
  get_now_playing: { args: None; result: NowPlaying | null };
  fetch_ondemand_library: { args: None; result: OnDemandTrack[] };
  play_ondemand_track: { args: { url: string; targetHz: number | null }; result: null };
  stop_ondemand: { args: None; result: null };
  get_ondemand_position: { args: None; result: Position | null };
  seek_ondemand: { args: { positionMs: number }; result: null };
  scan_local_directory: { args: { path: string }; result: LocalTrack[] };
  analyze_local_track: { args: { path: string }; result: KammertonResult };
  play_local_track: {
    args: { path: string; sourceHz: number | null; targetHz: number | null };
    result: null;
  };
  stop_local: { args: None; result: null };
  get_local_position: { args: None; result: Position | null };
  seek_local: { args: { positionMs: number }; result: null };
  // `hz` is null before the tone of the day is known; the host then refuses the call.
  start_stimmton: { args: { hz: number | null }; result: null };
  stop_stimmton: { args: None; result: null };
  get_tageston: { args: None; result: TagestonResult };
  toggle_schumann: { args: None; result: boolean };
  get_schumann_hz: { args: None; result: number };
}

export type CommandName = keyof Commands;

/** Told of every command as the page sends it, with its arguments. */
export type CallWatcher = (name: CommandName, args: Record<string, unknown>) => void;
const watchers = new Set<CallWatcher>();

/** Watches the commands the page sends; answers the function that ends the watching. */
export function watchCalls(watcher: CallWatcher): () => void {
  watchers.add(watcher);
  return () => watchers.delete(watcher);
}

/** Runs a program command; rejects with the command's message string. */
export function call<K extends CommandName>(
  name: K,
  ...args: Commands[K]["args"] extends None ? [] : [Commands[K]["args"]]
): Promise<Commands[K]["result"]> {
  const sent: Record<string, unknown> = args[0] ?? {};
  watchers.forEach((watcher) => watcher(name, sent));
  return invoke<Commands[K]["result"]>(name, sent);
}

/** A library track whose decoding ended early: its download URL and the back end's message. */
export interface OnDemandFailure {
  url: string;
  message: string;
}

/**
 * What the live stream does: "playing" right before a start answers, "ended" once when the
 * stream has ended by itself (not by a stop or another start), with the reason as `message`.
 * A stream's "ended" always arrives before the next stream's "playing".
 */
export type StreamState = { state: "playing"; message: null } | { state: "ended"; message: string };

export interface Events {
  "now-playing": NowPlaying;
  "ondemand-failed": OnDemandFailure;
  "stream-state": StreamState;
}

/** Listens to a program event; resolves with the function that ends the listening. */
export async function listen<K extends keyof Events>(
  event: K,
  handler: (payload: Events[K]) => void,
): Promise<() => void> {
  const host = await import("./host/event");
  return host.listen<Events[K]>(event, (e) => handler(e.payload));
}

/** The native folder picker: the chosen folder, or null when cancelled. */
export async function pickFolder(title: string): Promise<string | null> {
  return (await import("./host/dialog")).openFolder(title);
}

/** The self-updater's check: an offered update, or null. */
export async function checkForUpdate(): Promise<Update | null> {
  return (await import("./host/updater")).check();
}

/** Restarts the application through the process control. */
export async function relaunch(): Promise<void> {
  return (await import("./host/process")).relaunch();
}
