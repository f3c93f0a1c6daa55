// Module-level stores that outlive the views: the two play queues and the analysis cache. They
// load from local storage when the script starts and write themselves back whole after every
// change. Everything here is synchronous and runs on the page's one thread.
import { useEffect, useState } from "preact/hooks";
import type { KammertonResult, LocalTrack, OnDemandTrack } from "./api";
import { readStored, storageKeys, writeStored } from "./storage";

export interface QueueState<T> {
  tracks: T[];
  /** Index of the current entry in `tracks`; -1 when there is none. */
  currentIndex: number;
}

export interface QueueStore<T> {
  playNow(track: T): T;
  addToQueue(track: T): void;
  removeAt(index: number): void;
  move(from: number, to: number): void;
  next(): T | null;
  prev(): T | null;
  clear(): void;
  getState(): QueueState<T>;
  subscribe(listener: (state: QueueState<T>) => void): () => void;
}

function loadQueue<T>(key: string): QueueState<T> {
  const empty = { tracks: [], currentIndex: -1 };
  const text = readStored(key);
  if (!text) return empty;
  try {
    const parsed = JSON.parse(text);
    if (!parsed || !Array.isArray(parsed.tracks)) return empty;
    const tracks = parsed.tracks as T[];
    const index = parsed.currentIndex;
    // The page never writes an index outside the list; one that is there anyway means no entry.
    const valid = Number.isInteger(index) && index >= -1 && index < tracks.length;
    return { tracks, currentIndex: valid ? index : -1 };
  } catch {
    return empty;
  }
}

/** A play queue whose entries are told apart by `identity`, kept under the storage `key`. */
export function createQueueStore<T>(key: string, identity: (track: T) => string): QueueStore<T> {
  let state = loadQueue<T>(key);
  const listeners = new Set<(state: QueueState<T>) => void>();

  function commit(tracks: T[], currentIndex: number) {
    state = { tracks: [...tracks], currentIndex };
    writeStored(key, JSON.stringify({ tracks: state.tracks, currentIndex }));
    listeners.forEach((listener) => listener(state));
  }
  const indexOf = (track: T) => state.tracks.findIndex((t) => identity(t) === identity(track));
  const step = (delta: number) => {
    const index = state.currentIndex + delta;
    if (index < 0 || index >= state.tracks.length) return null;
    commit(state.tracks, index);
    return state.tracks[index];
  };

  return {
    playNow(track) {
      const found = indexOf(track);
      if (found >= 0) {
        commit(state.tracks, found);
        return state.tracks[found];
      }
      const at = state.currentIndex + 1;
      const tracks = [...state.tracks];
      tracks.splice(at, 0, track);
      commit(tracks, at);
      return track;
    },
    addToQueue(track) {
      if (indexOf(track) >= 0) return;
      commit([...state.tracks, track], state.currentIndex);
    },
    removeAt(index) {
      const tracks = state.tracks.filter((_, i) => i !== index);
      let current = state.currentIndex;
      if (index < current) current -= 1;
      else if (index === current) current = Math.min(current, tracks.length - 1);
      commit(tracks, current);
    },
    move(from, to) {
      if (from === to) return;
      const tracks = [...state.tracks];
      const [moved] = tracks.splice(from, 1);
      tracks.splice(to, 0, moved);
      let current = state.currentIndex;
      if (current === from) current = to;
      else if (from < current && current <= to) current -= 1;
      else if (to <= current && current < from) current += 1;
      commit(tracks, current);
    },
    next: () => step(1),
    prev: () => step(-1),
    clear: () => commit([], -1),
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export const ondemandQueue = createQueueStore<OnDemandTrack>(
  storageKeys.ondemandQueue,
  (t) => t.track_id,
);
export const localQueue = createQueueStore<LocalTrack>(storageKeys.localQueue, (t) => t.path);

function useQueue<T>(store: QueueStore<T>): [QueueState<T>, QueueStore<T>] {
  const [state, setState] = useState(store.getState);
  useEffect(() => {
    const unsubscribe = store.subscribe(setState);
    setState(store.getState());
    return unsubscribe;
  }, [store]);
  return [state, store];
}

export const useOndemandQueue = () => useQueue(ondemandQueue);
export const useLocalQueue = () => useQueue(localQueue);

export interface AnalysisCache {
  get(path: string): KammertonResult | null;
  set(path: string, result: KammertonResult): void;
}

export function createAnalysisCache(key: string): AnalysisCache {
  const map = new Map<string, KammertonResult>();
  const text = readStored(key);
  if (text) {
    try {
      const parsed = JSON.parse(text);
      // Only an object is a cache; anything else the page never wrote and starts empty.
      if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) {
        for (const [path, result] of Object.entries(parsed))
          map.set(path, result as KammertonResult);
      }
    } catch {
      // Not JSON: an empty cache.
    }
  }
  // Written by hand so that the members keep the order in which the paths were first stored.
  const serialise = () =>
    `{${[...map].map(([path, result]) => `${JSON.stringify(path)}:${JSON.stringify(result)}`).join(",")}}`;
  return {
    get: (path) => map.get(path) ?? null,
    set(path, result) {
      map.set(path, result);
      writeStored(key, serialise());
    },
  };
}

export const analysisCache = createAnalysisCache(storageKeys.analysisCache);
