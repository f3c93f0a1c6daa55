// The playback side that the library and own-music views share: the position poll with its
// automatic advance, the transport bar's actions and the failure of the last start.
import { useEffect, useRef, useState } from "preact/hooks";
import { call, type Position } from "../api";
import { failureText } from "../failure";
import type { QueueState, QueueStore } from "../stores";

const POLL_MS = 250;
/** "⏮" restarts the current track once it has played longer than this. */
const RESTART_AFTER_MS = 3000;

// Queues whose automatic advance found no next entry. Their ended session goes on answering
// `playing` false, and an entry added afterwards must not start on that answer: such a queue
// stays silent until a start (the listener's) clears the mark. Module-level, like the queues, so
// that a view shown again keeps it.
const ranOut = new WeakSet<object>();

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
   * with the start command's failure, which the transport bar then shows.
   */
  play: (track: T) => Promise<void>;
}

/** A start that failed: the identity of its track and the text the transport bar shows for it. */
interface Failure {
  id: string;
  text: string;
}

export function usePlayer<T>({ state, queue, identity, commands, play }: PlayerOptions<T>) {
  const [position, setPosition] = useState<Position | null>(null);
  const [failure, setFailure] = useState<Failure | null>(null);
  // Play steps (the user's and the automatic advance's): how many are under way and how many
  // have begun. Until a step's answer has arrived the back end may still hold the session it
  // replaces, ended, so a poll answer that overlapped a step must not advance.
  const steps = useRef({ running: 0, begun: 0 });
  const playRef = useRef(play);
  playRef.current = play;

  const { tracks, currentIndex } = state;
  const current = currentIndex >= 0 && currentIndex < tracks.length ? tracks[currentIndex] : null;
  const currentId = current ? identity(current) : null;

  /** Shows `e` in the transport bar while `track` is current, until the next start. */
  const fail = (track: T, e: unknown) => setFailure({ id: identity(track), text: failureText(e) });
  const start = async (track: T) => {
    const s = steps.current;
    s.running++;
    s.begun++;
    ranOut.delete(queue);
    setFailure(null);
    try {
      await playRef.current(track);
    } catch (e) {
      fail(track, e);
    } finally {
      s.running--;
    }
  };
  const playNext = async () => {
    const track = queue.next();
    if (track) await start(track);
    return track;
  };

  useEffect(() => {
    if (currentId === null) return;
    let live = true;
    const s = steps.current;
    const advance = async () => {
      if (await playNext()) return;
      ranOut.add(queue);
      setPosition(null);
    };
    const timer = setInterval(() => {
      const begun = s.begun;
      const quietAtCall = s.running === 0;
      call(commands.position).then(
        (answer) => {
          if (!live || !answer) return;
          // The session that ended the queue: nothing to show, nothing to advance to.
          if (!answer.playing && ranOut.has(queue)) return;
          setPosition(answer);
          const quiet = quietAtCall && s.running === 0 && s.begun === begun;
          if (!answer.playing && quiet) void advance();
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
    position,
    hasPrev: currentIndex > 0,
    hasNext: currentIndex < tracks.length - 1,
    failure: failure && failure.id === currentId ? failure.text : null,
    onPrev: () => {
      if (position && position.position_ms > RESTART_AFTER_MS && current) {
        void start(current);
        return;
      }
      const track = queue.prev();
      if (track) void start(track);
    },
    onStop: async () => {
      await call(commands.stop);
      setPosition(null);
    },
    onNext: () => void playNext(),
    onSeek: (positionMs: number) => call(commands.seek, { positionMs }),
  };
  return { current, position, setPosition, playNow, play: start, fail, transport, queueList };
}
