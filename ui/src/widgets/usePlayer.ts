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
  const advancing = useRef(false);
  const playRef = useRef(play);
  playRef.current = play;

  const { tracks, currentIndex } = state;
  const current = currentIndex >= 0 && currentIndex < tracks.length ? tracks[currentIndex] : null;
  const currentId = current ? identity(current) : null;

  const playNext = async () => {
    const track = queue.next();
    if (track) await playRef.current(track);
    return track;
  };

  useEffect(() => {
    if (currentId === null) return;
    let live = true;
    const advance = async () => {
      advancing.current = true;
      try {
        if (!(await playNext())) setPosition(null);
      } finally {
        advancing.current = false;
      }
    };
    const timer = setInterval(() => {
      call(commands.position).then(
        (answer) => {
          if (!live || !answer) return;
          setPosition(answer);
          if (!answer.playing && !advancing.current) void advance();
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
    void playRef.current(track);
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
        void playRef.current(current);
        return;
      }
      const track = queue.prev();
      if (track) void playRef.current(track);
    },
    onStop: async () => {
      await call(commands.stop);
      setPosition(null);
    },
    onNext: () => void playNext(),
    onSeek: (positionMs: number) => call(commands.seek, { positionMs }),
  };
  return { current, position, setPosition, playNow, transport, queueList };
}
