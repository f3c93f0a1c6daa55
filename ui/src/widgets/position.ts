// The position record of a view's playback, held outside the view: the poll writes it, only the
// transport bar reads it, so a poll answer repaints the bar and nothing else. An answer equal to
// the record in force changes nothing.
import { useEffect, useState } from "preact/hooks";
import type { Position } from "../api";

export interface PositionStore {
  get(): Position | null;
  /** Replaces the record; listeners hear of it only when it differs from the one in force. */
  set(position: Position | null): void;
  subscribe(listener: (position: Position | null) => void): () => void;
}

const same = (a: Position | null, b: Position | null) =>
  a === b ||
  (a !== null &&
    b !== null &&
    a.position_ms === b.position_ms &&
    a.duration_ms === b.duration_ms &&
    a.playing === b.playing);

export function createPositionStore(initial: Position | null = null): PositionStore {
  let position = initial;
  const listeners = new Set<(position: Position | null) => void>();
  return {
    get: () => position,
    set(next) {
      if (same(position, next)) return;
      position = next;
      listeners.forEach((listener) => listener(next));
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

/** The record in force, kept up to date. */
export function usePosition(store: PositionStore): Position | null {
  const [position, setPosition] = useState(store.get);
  useEffect(() => {
    setPosition(store.get());
    return store.subscribe(setPosition);
  }, [store]);
  return position;
}
