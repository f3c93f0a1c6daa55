// Guarded access to the web view's local storage: a failing read gives null, a failing write is
// ignored (the value then lives in the page until it is unloaded).
//
// The queues and the settings share the storage with the analysis cache, which may grow until
// the storage is full. A write that is refused for lack of room therefore asks the cache to give
// way (`setRoomMaker`) and tries again, until the write fits or the cache has nothing left.

export const storageKeys = {
  kammertonMode: "orvenna-velutone-kammerton-mode",
  kammertonCustom: "orvenna-velutone-kammerton-custom",
  schumann: "orvenna-velutone-schumann",
  ondemandQueue: "orvenna-velutone-ondemand-queue",
  localQueue: "orvenna-velutone-local-queue",
  analysisCache: "orvenna-velutone-analysis-cache",
} as const;

export function readStored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** Whether `error` is the storage's refusal for lack of room (the name differs by engine). */
export function isQuotaError(error: unknown): boolean {
  return (
    error instanceof DOMException &&
    (error.name === "QuotaExceededError" || error.name === "NS_ERROR_DOM_QUOTA_REACHED")
  );
}

/** How one write ended: stored, refused for lack of room, or failed otherwise. */
export type WriteOutcome = "stored" | "full" | "failed";

/** One attempt to store `text` under `key`, with nothing given way. */
export function tryStore(key: string, text: string): WriteOutcome {
  try {
    localStorage.setItem(key, text);
    return "stored";
  } catch (error) {
    return isQuotaError(error) ? "full" : "failed";
  }
}

/**
 * Frees room for a write that needs about `bytes` more than the storage has; answers false when
 * it has nothing left to free.
 */
export type RoomMaker = (bytes: number) => boolean;

let roomMaker: RoomMaker | null = null;

/** The store that gives way when a write does not fit (the analysis cache); null for none. */
export function setRoomMaker(maker: RoomMaker | null): void {
  roomMaker = maker;
}

// What storing `text` under `key` adds, in bytes: a text takes one byte a character while all of
// it is Latin-1 and two otherwise, and engines differ, so this counts two, never too little.
function growth(key: string, text: string): number {
  const old = readStored(key);
  return Math.max(2 * (text.length - (old === null ? -key.length : old.length)), 2);
}

export function writeStored(key: string, text: string): void {
  if (tryStore(key, text) !== "full") return;
  // Each round the room maker frees at least one of its entries, or answers false: bounded. When
  // nothing is left to give way the change stays in the page only.
  for (let wanted = growth(key, text); roomMaker?.(wanted); wanted *= 2)
    if (tryStore(key, text) !== "full") return;
}
