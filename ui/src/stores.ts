// Module-level stores that outlive the views: the two play queues and the analysis cache. They
// load from local storage when the script starts and write themselves back whole after every
// change. Everything here is synchronous and runs on the page's one thread.
import { useEffect, useState } from "preact/hooks";
import type { KammertonResult, LocalTrack, OnDemandTrack } from "./api";
import { readStored, setRoomMaker, storageKeys, tryStore, writeStored } from "./storage";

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

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

const isFiniteNumber = (value: unknown): value is number =>
  typeof value === "number" && Number.isFinite(value);

/**
 * A stored analysis that the views can show and play from: its pitch a positive, finite number
 * (the back end refuses any other), its confidence a finite number and its tuning a text.
 */
const isAnalysis = (value: unknown): value is KammertonResult =>
  isObject(value) &&
  isFiniteNumber(value.kammerton_hz) &&
  value.kammerton_hz > 0 &&
  isFiniteNumber(value.confidence) &&
  typeof value.nearest_tuning === "string";

/** The keys of `T` whose values are strings: the candidates for an entry's identity. */
type TextKey<T> = { [K in keyof T]: T[K] extends string ? K : never }[keyof T] & string;

function loadQueue<T>(
  key: string,
  fits: (record: unknown) => record is Record<string, unknown>,
  repair: (record: Record<string, unknown>) => void,
): QueueState<T> {
  const empty = { tracks: [], currentIndex: -1 };
  const text = readStored(key);
  if (!text) return empty;
  try {
    const parsed = JSON.parse(text);
    if (!isObject(parsed) || !Array.isArray(parsed.tracks)) return empty;
    const stored: unknown[] = parsed.tracks;
    const index = parsed.currentIndex;
    // The page never writes an index outside the list; one that is there anyway means no entry.
    const valid =
      typeof index === "number" && Number.isInteger(index) && index >= -1 && index < stored.length;
    // Records without their identity are dropped, the others repaired. The current entry stays
    // current among the rest; when it is dropped there is no current entry.
    const tracks: T[] = [];
    let currentIndex = -1;
    stored.forEach((record, i) => {
      if (!fits(record)) return;
      repair(record);
      if (valid && i === index) currentIndex = tracks.length;
      tracks.push(record as T);
    });
    return { tracks, currentIndex };
  } catch {
    return empty;
  }
}

/**
 * A play queue whose entries are told apart by their string member `id`, kept under the storage
 * `key`. At load, a stored entry is kept when it is an object with that member as a string;
 * `repair` then puts right in place what the views could not show.
 */
export function createQueueStore<T>(
  key: string,
  id: TextKey<T>,
  repair: (record: Record<string, unknown>) => void = () => {},
): QueueStore<T> {
  const identity = (track: T) => track[id] as string;
  let state = loadQueue<T>(
    key,
    (record): record is Record<string, unknown> =>
      isObject(record) && typeof record[id] === "string",
    repair,
  );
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

export const ondemandQueue = createQueueStore<OnDemandTrack>(storageKeys.ondemandQueue, "track_id");
// A stored analysis the views cannot use counts as none: the file stays queued, not analysed.
export const localQueue = createQueueStore<LocalTrack>(storageKeys.localQueue, "path", (record) => {
  if (!isAnalysis(record.kammerton)) record.kammerton = null;
});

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
  /**
   * Makes room in the storage for another write: forgets the oldest entries (those stored first)
   * until about `bytes` are free and writes the rest at once. False when the cache is empty.
   */
  giveWay(bytes: number): boolean;
}

/**
 * The cache is written at most once in this time: a result after a quiet spell at once, the
 * results that follow it together, this long after the last write. Each write is the whole map
 * (megabytes for a large collection), so a run of analyses writes once a second, not once a file.
 * A page that is hidden writes what is still to be written at once; the host's window may close
 * without the page's writes of that moment reaching the disk, so nothing waits for that.
 */
export const CACHE_WRITE_DELAY_MS = 1000;

export function createAnalysisCache(key: string): AnalysisCache {
  const map = new Map<string, KammertonResult>();
  const text = readStored(key);
  if (text) {
    try {
      const parsed = JSON.parse(text);
      // Only an object is a cache; anything else the page never wrote and starts empty. A
      // value the views cannot use is dropped: the path counts as not analysed.
      if (isObject(parsed)) {
        for (const [path, result] of Object.entries(parsed))
          if (isAnalysis(result)) map.set(path, result);
      }
    } catch {
      // Not JSON: an empty cache.
    }
  }
  // Written by hand so that the members keep the order in which the paths were first stored.
  const member = (path: string, result: KammertonResult) =>
    `${JSON.stringify(path)}:${JSON.stringify(result)}`;
  const joined = (members: string[]) => `{${members.join(",")}}`;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let lastWrite = -Infinity;

  // Writes the whole map. When it does not fit, the oldest entries go, as few as may be (found by
  // doubling, then halving, the number dropped), and the map forgets them too.
  function save() {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    lastWrite = Date.now();
    const members = [...map].map(([path, result]) => member(path, result));
    if (tryStore(key, joined(members)) !== "full") return;
    try {
      localStorage.removeItem(key); // so that its old text's room counts
    } catch {
      return;
    }
    const fits = (drop: number) => tryStore(key, joined(members.slice(drop))) === "stored";
    if (fits(0)) return;
    // Dropping `refused` entries is known not to fit, dropping `fitting` to fit; what is stored
    // is always the last write that fitted.
    let refused = 0;
    let fitting = 1;
    while (fitting < members.length && !fits(fitting)) {
      refused = fitting;
      fitting *= 2;
    }
    if (fitting >= members.length) {
      fitting = members.length;
      if (!fits(fitting)) {
        map.clear(); // not even an empty cache fits
        return;
      }
    }
    while (fitting - refused > 1) {
      const drop = (refused + fitting) >> 1;
      if (fits(drop)) fitting = drop;
      else refused = drop;
    }
    forgetOldest(fitting);
  }

  function forgetOldest(count: number) {
    for (const path of [...map.keys()].slice(0, count)) map.delete(path);
  }

  // A page that is closed or navigated away writes what is still to be written.
  window.addEventListener("pagehide", () => {
    if (timer !== null) save();
  });

  return {
    get: (path) => map.get(path) ?? null,
    set(path, result) {
      map.set(path, result);
      if (timer !== null) return; // written with the write already due
      const wait = lastWrite + CACHE_WRITE_DELAY_MS - Date.now();
      if (wait <= 0) save();
      else timer = setTimeout(save, wait);
    },
    giveWay(bytes) {
      if (map.size === 0) return false;
      // A character of the stored text takes at least one byte.
      let freed = 0;
      let count = 0;
      for (const [path, result] of map) {
        if (freed >= bytes) break;
        freed += member(path, result).length + 1;
        count++;
      }
      forgetOldest(count);
      save();
      return true;
    },
  };
}

export const analysisCache = createAnalysisCache(storageKeys.analysisCache);
// Queues and settings come first: when one of their writes does not fit, the cache gives way.
setRoomMaker(analysisCache.giveWay);
