// The playback side that the library and own-music views share: the position poll with its
// automatic advance and the transport bar's actions.
import { useEffect, useRef, useState } from "preact/hooks";
import { call, type Position } from "../api";
import type { QueueState, QueueStore } from "../stores";

const POLL_MS = 250;
/** "⏮" restarts the current track once it has played longer than this. */
const RESTART_AFTER_MS = 3000;

interface PlayerOptions<T> {
  state: QueueState<T>;
  queue: QueueStore<T>;
  identity: (track: T) => string;
  commands: {
    position: "get_ondemand_position" | "get_local_position";
    stop: "stop_ondemand" | "stop_local";
    seek: "seek_ondemand" | "seek_local";
  };
  /** The view's play step; read anew at every use, so it sees the view's latest props. */
  play: (track: T) => Promise<void>;
}

export function usePlayer<T>({ state, queue, identity, commands, play }: PlayerOptions<T>) {
  const [position, setPosition] = useState<Position | null>(null);
  // Play steps (the user's and the automatic advance's): how many are under way and how many
  // have begun. Until a step's answer has arrived the back end may still hold the session it
  // replaces, ended, so a poll answer that overlapped a step must not advance.
  const steps = useRef({ running: 0, begun: 0 });
  const playRef = useRef(play);
  playRef.current = play;

  const { tracks, currentIndex } = state;
  const current = currentIndex >= 0 && currentIndex < tracks.length ? tracks[currentIndex] : null;
  const currentId = current ? identity(current) : null;

  const start = async (track: T) => {
    const s = steps.current;
    s.running++;
    s.begun++;
    try {
      await playRef.current(track);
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
      if (!(await playNext())) setPosition(null);
    };
    const timer = setInterval(() => {
      const begun = s.begun;
      const quietAtCall = s.running === 0;
      call(commands.position).then(
        (answer) => {
          if (!live || !answer) return;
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
  return { current, position, setPosition, playNow, play: start, transport, queueList };
}
