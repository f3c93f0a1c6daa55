// What sounds, page-wide: the live stream's state and the tuning tone with the pitch it sounds
// at. Fed by the program's "stream-state" event, by the answers of the page's own starts and
// stops, and by every start command the page sends, since the program stops every other source
// before a start. It lives as long as the page, like the queues; the views only read it and call
// its actions, so a view shown again after a tab switch shows what is going on.
import { useEffect, useState } from "preact/hooks";
import { call, listen, watchCalls, type CommandName, type StreamState } from "./api";
import { endedByListener, messageOf } from "./failure";

export type StreamPhase = "idle" | "connecting" | "playing" | "failed";

export interface Sounding {
  stream: { phase: StreamPhase; /** The failure's message while failed. */ message: string | null };
  /** The pitch the tuning tone sounds at; null while it is off. */
  toneHz: number | null;
}

// The source each start command starts. A start with a pitch that is not a number is refused by
// the host before it stops anything.
const starts: Partial<Record<CommandName, "stream" | "tone" | "track">> = {
  play_stream: "stream",
  start_stimmton: "tone",
  play_ondemand_track: "track",
  play_local_track: "track",
};

let state: Sounding = { stream: { phase: "idle", message: null }, toneHz: null };
const listeners = new Set<(state: Sounding) => void>();

function commit(next: Partial<Sounding>) {
  state = { ...state, ...next };
  listeners.forEach((listener) => listener(state));
}

// Live stream. `streamOps` counts the stream's starts and stops and the other sources' starts,
// which end the stream and any start still under way: only the answer of the latest of them
// sets the phase, so the view shows the outcome of the listener's latest action.
let streamOps = 0;
// Why the stream started last has ended, once it has; null while it plays.
let lastStreamEnd: string | null = null;

function streamEvent(event: StreamState) {
  if (event.state === "playing") {
    lastStreamEnd = null;
    return;
  }
  lastStreamEnd = event.message;
  if (state.stream.phase === "playing")
    commit({ stream: { phase: "failed", message: event.message } });
}

function streamEndedByAnotherStart() {
  streamOps += 1;
  const { phase } = state.stream;
  if (phase === "playing" || phase === "connecting")
    commit({ stream: { phase: "idle", message: null } });
}

/** Starts the live stream; answers whether it plays now. */
export async function startStream(): Promise<boolean> {
  const op = ++streamOps;
  commit({ stream: { phase: "connecting", message: null } });
  try {
    await call("play_stream");
  } catch (e) {
    if (op !== streamOps) return false; // a later start or stop decides
    // Ended by a start the page did not send: nothing plays, and it is no failure.
    commit({
      stream: endedByListener(e)
        ? { phase: "idle", message: null }
        : { phase: "failed", message: messageOf(e) },
    });
    return false;
  }
  if (op !== streamOps) return false;
  // A stream that ended before its start's answer arrived (it could not be decoded) ends here.
  const ended = lastStreamEnd;
  commit({
    stream:
      ended === null ? { phase: "playing", message: null } : { phase: "failed", message: ended },
  });
  return ended === null;
}

/** Stops the live stream; a failure goes to the console and the stream counts as stopped. */
export async function stopStream(): Promise<void> {
  const op = ++streamOps;
  try {
    await call("stop_stream");
  } catch (e) {
    console.error(e);
  }
  if (op === streamOps) commit({ stream: { phase: "idle", message: null } });
}

// Tuning tone. `toneOps` counts its starts and stops and the other sources' starts; only the
// answer of the latest of them sets the row. `toneStarting` is the pitch of a start under way.
let toneOps = 0;
let toneStarting: number | null = null;

/** Starts the tone at `hz`; a failure of the latest start rejects (and the tone is off then). */
export async function startTone(hz: number | null): Promise<void> {
  const op = ++toneOps;
  toneStarting = hz;
  try {
    await call("start_stimmton", { hz });
  } catch (e) {
    if (op !== toneOps) return; // a later start or stop decides
    toneStarting = null;
    commit({ toneHz: null });
    throw e;
  }
  if (op !== toneOps) return;
  toneStarting = null;
  commit({ toneHz: hz });
}

/** Stops the tone; a failure rejects and leaves the row as it was. */
export async function stopTone(): Promise<void> {
  const op = ++toneOps;
  const starting = toneStarting;
  toneStarting = null;
  try {
    await call("stop_stimmton");
  } catch (e) {
    if (op === toneOps) toneStarting = starting;
    throw e;
  }
  if (op === toneOps) commit({ toneHz: null });
}

/**
 * Keeps the tone at the pitch in force: while it sounds, or is being started, at another pitch,
 * it is started anew at `hz`. Each change starts at once; the program lets the last start win.
 */
export function followPitch(hz: number | null) {
  const target = toneStarting ?? state.toneHz;
  if (hz === null || target === null || target === hz) return;
  startTone(hz).catch((e) => console.error(e));
}

function toneEndedByAnotherStart() {
  toneOps += 1;
  toneStarting = null;
  if (state.toneHz !== null) commit({ toneHz: null });
}

watchCalls((name, args) => {
  const source = starts[name];
  if (!source || (source === "tone" && typeof args.hz !== "number")) return;
  if (source !== "stream") streamEndedByAnotherStart();
  if (source !== "tone") toneEndedByAnotherStart();
});

// The event subscription is made with the first view that reads the store (the host's bridge is
// there by then) and kept for the page's life; a failed one is tried again by the next view.
let subscribed = false;
function subscribe() {
  if (subscribed) return;
  subscribed = true;
  listen("stream-state", streamEvent).catch(() => (subscribed = false));
}

/** The current state, kept up to date. */
export function useSounding(): Sounding {
  const [current, setCurrent] = useState(state);
  useEffect(() => {
    subscribe();
    listeners.add(setCurrent);
    setCurrent(state);
    return () => void listeners.delete(setCurrent);
  }, []);
  return current;
}
