// Guarded access to the web view's local storage: a failing read gives null, a failing write is
// ignored (the value then lives in the page until it is unloaded).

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

export function writeStored(key: string, text: string): void {
  try {
    localStorage.setItem(key, text);
  } catch {
    // Storage full or unavailable: the change stays in the page only.
  }
}
