// The playback side that the library and own-music views share: the position poll with its
// automatic advance, the transport bar's actions and the failure of the last start.
import { useEffect, useRef, useState } from "preact/hooks";
import { call } from "../api";
import { endedByListener, failureText } from "../failure";
import type { QueueState, QueueStore } from "../stores";
import { createPositionStore } from "./position";

const POLL_MS = 250;
/** "⏮" restarts the current track once it has played longer than this. */
const RESTART_AFTER_MS = 3000;

/**
 * What the page knows of a queue's playback in the back end. Module-level, like the queues, so
 * that a view shown again while a start of its queue runs knows of it.
 */
interface Playback {
  /** Play steps (the listener's and the automatic advance's) under way. */
  running: number;
  /** Starts and stops sent so far; the answer of the latest one decides. */
  actions: number;
  /**
   * Whether the back end's session is the one the latest start began: false once that start
   * failed or a stop answered. Until a play step has answered, the back end answers for the
   * session it replaces; a poll answer is the current track's only when it overlapped no start
   * or stop and this holds.
   */
  own: boolean;
  /**
   * The automatic advance found no next entry. The ended session goes on answering `playing`
   * false, and an entry added afterwards must not start on that answer: the queue stays silent
   * until a start (the listener's) clears the mark.
   */
  ranOut: boolean;
}
const playbacks = new WeakMap<object, Playback>();

function playbackOf(queue: object): Playback {
  let playback = playbacks.get(queue);
  if (!playback) {
    playback = { running: 0, actions: 0, own: true, ranOut: false };
    playbacks.set(queue, playback);
  }
  return playback;
}

interface PlayerOptions<T> {
  state: QueueState<T>;
  queue: QueueStore<T>;
  identity: (track: T) => string;
  commands: {
    position: "get_ondemand_position" | "get_local_position";
    stop: "stop_ondemand" | "stop_local";
    seek: "seek_ondemand" | "seek_local";
  };
  /**
   * The view's play step; read anew at every use, so it sees the view's latest props. It rejects
   * with the start command's failure, which the transport bar then shows unless the start was
   * overtaken by a later one or a stop.
   */
  play: (track: T) => Promise<void>;
}

/** A start that failed: the identity of its track and the text the transport bar shows for it. */
interface Failure {
  id: string;
  text: string;
}

export function usePlayer<T>({ state, queue, identity, commands, play }: PlayerOptions<T>) {
  const [positions] = useState(() => createPositionStore());
  const [failure, setFailure] = useState<Failure | null>(null);
  const playRef = useRef(play);
  playRef.current = play;
  const playback = playbackOf(queue);

  const { tracks, currentIndex } = state;
  const current = currentIndex >= 0 && currentIndex < tracks.length ? tracks[currentIndex] : null;
  const currentId = current ? identity(current) : null;

  /** Shows `e` in the transport bar while `track` is current, until the next start. */
  const fail = (track: T, e: unknown) => setFailure({ id: identity(track), text: failureText(e) });
  const start = async (track: T) => {
    const p = playback;
    p.running++;
    const action = ++p.actions;
    p.ranOut = false;
    positions.set(null);
    setFailure(null);
    let failed = false;
    let why: unknown;
    try {
      await playRef.current(track);
    } catch (e) {
      failed = true;
      why = e;
    } finally {
      p.running--;
    }
    // Only the listener's latest start or stop tells what plays; a start ended by one of them,
    // or by another source's start, shows nothing.
    if (action !== p.actions) return;
    p.own = !failed;
    if (failed && !endedByListener(why)) fail(track, why);
  };
  const playNext = async () => {
    const track = queue.next();
    if (track) await start(track);
    return track;
  };

  useEffect(() => {
    if (currentId === null) return;
    let live = true;
    const p = playback;
    const advance = async () => {
      if (await playNext()) return;
      p.ranOut = true;
      positions.set(null);
    };
    const timer = setInterval(() => {
      const actions = p.actions;
      const quietAtCall = p.running === 0;
      call(commands.position).then(
        (answer) => {
          if (!live || !answer) return;
          // An answer that overlapped a start or a stop may come from the session replaced.
          if (!quietAtCall || p.running !== 0 || p.actions !== actions || !p.own) return;
          // The session that ended the queue: nothing to show, nothing to advance to.
          if (!answer.playing && p.ranOut) return;
          positions.set(answer);
          if (!answer.playing) void advance();
        },
        () => {},
      );
    }, POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [currentId]);

  const playNow = (track: T) => {
    queue.playNow(track);
    void start(track);
  };
  const queueList = {
    queue: tracks,
    currentIndex,
    onPlay: playNow,
    onRemove: (index: number) => queue.removeAt(index),
    onClear: () => queue.clear(),
    trackKey: identity,
  };
  const transport = {
    currentTrack: current,
    position: positions,
    hasPrev: currentIndex > 0,
    hasNext: currentIndex < tracks.length - 1,
    failure: failure && failure.id === currentId ? failure.text : null,
    onPrev: () => {
      const position = positions.get();
      if (position && position.position_ms > RESTART_AFTER_MS && current) {
        void start(current);
        return;
      }
      const track = queue.prev();
      if (track) void start(track);
    },
    onStop: async () => {
      const action = ++playback.actions;
      await call(commands.stop);
      if (action === playback.actions) playback.own = false;
      positions.set(null);
    },
    onNext: () => void playNext(),
    onSeek: (positionMs: number) => call(commands.seek, { positionMs }),
  };
  return { current, playNow, play: start, fail, transport, queueList };
}
