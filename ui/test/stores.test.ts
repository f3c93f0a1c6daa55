import {
  CACHE_WRITE_DELAY_MS,
  createAnalysisCache,
  createQueueStore,
  type QueueStore,
} from "../src/stores";
import { setRoomMaker, storageKeys, writeStored } from "../src/storage";
import { kammerton, localTrack } from "./fixtures";

interface T {
  id: string;
  note?: string;
}
const KEY = "test-queue";
const track = (id: string): T => ({ id });

function storeWith(ids: string[], currentIndex: number) {
  localStorage.setItem(KEY, JSON.stringify({ tracks: ids.map(track), currentIndex }));
  return createQueueStore<T>(KEY, "id");
}

interface Case {
  name: string;
  start: [string[], number];
  op: (q: QueueStore<T>) => unknown;
  end: [string[], number];
  result?: string | null;
  commits: boolean;
}

const cases: Case[] = [
  {
    name: "playNow on an empty queue",
    start: [[], -1],
    op: (q) => q.playNow(track("T")),
    end: [["T"], 0],
    result: "T",
    commits: true,
  },
  {
    name: "playNow inserts after the current entry",
    start: [["A", "B", "C"], 1],
    op: (q) => q.playNow(track("T")),
    end: [["A", "B", "T", "C"], 2],
    result: "T",
    commits: true,
  },
  {
    name: "playNow with no current entry inserts at the front",
    start: [["A", "B"], -1],
    op: (q) => q.playNow(track("T")),
    end: [["T", "A", "B"], 0],
    result: "T",
    commits: true,
  },
  {
    name: "playNow of a queued track makes it current",
    start: [["A", "B", "C", "D"], 1],
    op: (q) => q.playNow(track("D")),
    end: [["A", "B", "C", "D"], 3],
    result: "D",
    commits: true,
  },
  {
    name: "playNow of the current track still commits",
    start: [["A", "B"], 1],
    op: (q) => q.playNow(track("B")),
    end: [["A", "B"], 1],
    result: "B",
    commits: true,
  },
  {
    name: "addToQueue appends and keeps the index",
    start: [["A"], 0],
    op: (q) => q.addToQueue(track("T")),
    end: [["A", "T"], 0],
    commits: true,
  },
  {
    name: "addToQueue keeps -1",
    start: [["A"], -1],
    op: (q) => q.addToQueue(track("T")),
    end: [["A", "T"], -1],
    commits: true,
  },
  {
    name: "addToQueue of a queued identity does nothing",
    start: [["A", "B"], 0],
    op: (q) => q.addToQueue({ id: "B", note: "other" }),
    end: [["A", "B"], 0],
    commits: false,
  },
  {
    name: "removeAt the current entry: the next one takes its place",
    start: [["A", "B", "C"], 1],
    op: (q) => q.removeAt(1),
    end: [["A", "C"], 1],
    commits: true,
  },
  {
    name: "removeAt the current last entry",
    start: [["A", "B", "C"], 2],
    op: (q) => q.removeAt(2),
    end: [["A", "B"], 1],
    commits: true,
  },
  {
    name: "removeAt the only entry",
    start: [["A"], 0],
    op: (q) => q.removeAt(0),
    end: [[], -1],
    commits: true,
  },
  {
    name: "removeAt before the current entry",
    start: [["A", "B", "C"], 2],
    op: (q) => q.removeAt(0),
    end: [["B", "C"], 1],
    commits: true,
  },
  {
    name: "removeAt after the current entry",
    start: [["A", "B", "C"], 0],
    op: (q) => q.removeAt(2),
    end: [["A", "B"], 0],
    commits: true,
  },
  {
    name: "move forward past the current entry",
    start: [["A", "B", "C", "D"], 2],
    op: (q) => q.move(0, 2),
    end: [["B", "C", "A", "D"], 1],
    commits: true,
  },
  {
    name: "move back before the current entry",
    start: [["A", "B", "C", "D"], 2],
    op: (q) => q.move(3, 2),
    end: [["A", "B", "D", "C"], 3],
    commits: true,
  },
  {
    name: "move of the current entry",
    start: [["A", "B", "C", "D"], 1],
    op: (q) => q.move(1, 3),
    end: [["A", "C", "D", "B"], 3],
    commits: true,
  },
  {
    name: "move outside the current entry's range",
    start: [["A", "B", "C", "D"], 0],
    op: (q) => q.move(3, 1),
    end: [["A", "D", "B", "C"], 0],
    commits: true,
  },
  {
    name: "move to the same place does nothing",
    start: [["A", "B"], 0],
    op: (q) => q.move(1, 1),
    end: [["A", "B"], 0],
    commits: false,
  },
  {
    name: "next",
    start: [["A", "B"], 0],
    op: (q) => q.next(),
    end: [["A", "B"], 1],
    result: "B",
    commits: true,
  },
  {
    name: "next with no current entry gives the first",
    start: [["A", "B"], -1],
    op: (q) => q.next(),
    end: [["A", "B"], 0],
    result: "A",
    commits: true,
  },
  {
    name: "next on the last entry gives null",
    start: [["A", "B"], 1],
    op: (q) => q.next(),
    end: [["A", "B"], 1],
    result: null,
    commits: false,
  },
  {
    name: "next on an empty queue gives null",
    start: [[], -1],
    op: (q) => q.next(),
    end: [[], -1],
    result: null,
    commits: false,
  },
  {
    name: "prev",
    start: [["A", "B"], 1],
    op: (q) => q.prev(),
    end: [["A", "B"], 0],
    result: "A",
    commits: true,
  },
  {
    name: "prev on the first entry gives null",
    start: [["A", "B"], 0],
    op: (q) => q.prev(),
    end: [["A", "B"], 0],
    result: null,
    commits: false,
  },
  { name: "clear", start: [["A", "B"], 1], op: (q) => q.clear(), end: [[], -1], commits: true },
];

describe("queue store operations", () => {
  it.each(cases)("$name", ({ start, op, end, result, commits }) => {
    const queue = storeWith(...start);
    const before = queue.getState();
    const published: unknown[] = [];
    queue.subscribe((s) => published.push(s));
    localStorage.removeItem(KEY);

    const answer = op(queue) as T | null | undefined;

    const state = queue.getState();
    expect([state.tracks.map((t) => t.id), state.currentIndex]).toEqual(end);
    if (result !== undefined) expect(answer === null ? null : answer?.id).toBe(result);
    if (commits) {
      expect(state).not.toBe(before);
      expect(state.tracks).not.toBe(before.tracks);
      expect(published).toEqual([state]);
      expect(localStorage.getItem(KEY)).toBe(
        JSON.stringify({ tracks: state.tracks, currentIndex: state.currentIndex }),
      );
    } else {
      expect(state).toBe(before);
      expect(published).toEqual([]);
      expect(localStorage.getItem(KEY)).toBeNull();
    }
  });
});

describe("queue store", () => {
  it.each([
    ["nothing stored", null, [], -1],
    ["an empty text", "", [], -1],
    ["not JSON", "{tracks", [], -1],
    ["an empty object", "{}", [], -1],
    ["an array", '[{"id":"A"}]', [], -1],
    ["tracks that are not an array", '{"tracks":{"id":"A"},"currentIndex":0}', [], -1],
    ["no currentIndex", '{"tracks":[{"id":"A"}]}', ["A"], -1],
    ["a null currentIndex", '{"tracks":[{"id":"A"}],"currentIndex":null}', ["A"], -1],
    ["a valid queue", '{"tracks":[{"id":"A"},{"id":"B"}],"currentIndex":1}', ["A", "B"], 1],
    ["an index past the end", '{"tracks":[{"id":"A"}],"currentIndex":5}', ["A"], -1],
    ["a fractional index", '{"tracks":[{"id":"A"},{"id":"B"}],"currentIndex":0.5}', ["A", "B"], -1],
    ["a null record", '{"tracks":[null],"currentIndex":-1}', [], -1],
    [
      "records without their identity string among good ones",
      '{"tracks":[null,{"id":"A"},7,"B",[],{"id":5},{"note":"x"},{"id":"C"}],"currentIndex":7}',
      ["A", "C"],
      1,
    ],
    ["a dropped current record", '{"tracks":[{"id":"A"},{"id":null}],"currentIndex":1}', ["A"], -1],
    [
      "the current record after a dropped one",
      '{"tracks":[{},{"id":"A"}],"currentIndex":1}',
      ["A"],
      0,
    ],
  ])("loads %s", (_name, text, ids, index) => {
    if (text === null) localStorage.removeItem(KEY);
    else localStorage.setItem(KEY, text);
    const state = createQueueStore<T>(KEY, "id").getState();
    expect(state.tracks.map((t) => t.id)).toEqual(ids);
    expect(state.currentIndex).toBe(index);
  });

  it("stores the records it was given and their key order", () => {
    localStorage.removeItem(KEY);
    const queue = createQueueStore<{ z: number; a: number; id: string }>(KEY, "id");
    const record = { z: 1, a: 2, id: "X" };
    queue.playNow(record);
    expect(queue.getState().tracks[0]).toBe(record);
    expect(localStorage.getItem(KEY)).toBe('{"tracks":[{"z":1,"a":2,"id":"X"}],"currentIndex":0}');
  });

  it("stops calling a subscriber that left", () => {
    const queue = storeWith(["A"], 0);
    const seen = vi.fn();
    const leave = queue.subscribe(seen);
    queue.next();
    queue.clear();
    leave();
    queue.addToQueue(track("B"));
    expect(seen).toHaveBeenCalledTimes(1);
  });

  it("survives storage that throws on read and on write", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("full");
    });
    const queue = createQueueStore<T>(KEY, "id");
    expect(queue.getState()).toEqual({ tracks: [], currentIndex: -1 });
    queue.playNow(track("A"));
    expect(queue.getState().tracks.map((t) => t.id)).toEqual(["A"]);
  });

  it("keeps the two page queues independent", async () => {
    const { ondemandQueue, localQueue } = await import("../src/stores");
    ondemandQueue.addToQueue({ track_id: "1" } as never);
    localQueue.addToQueue({ path: "/a" } as never);
    ondemandQueue.clear();
    expect(localQueue.getState().tracks).toHaveLength(1);
    expect(localStorage.getItem("orvenna-velutone-ondemand-queue")).toBe(
      '{"tracks":[],"currentIndex":-1}',
    );
    expect(localStorage.getItem("orvenna-velutone-local-queue")).toBe(
      '{"tracks":[{"path":"/a"}],"currentIndex":-1}',
    );
    localQueue.clear();
  });
});

describe("the own-music queue at load", () => {
  const LOCAL = "orvenna-velutone-local-queue";
  const load = async (text: string) => {
    localStorage.setItem(LOCAL, text);
    vi.resetModules();
    return (await import("../src/stores")).localQueue;
  };
  const stored = (kammerton: string) =>
    `{"tracks":[{"path":"/m/a.flac","filename":"a.flac","kammerton":${kammerton}}],"currentIndex":0}`;

  it.each([
    ["a text pitch", '{"kammerton_hz":"440","confidence":0.9,"nearest_tuning":"A440"}'],
    ["no pitch", '{"confidence":1,"nearest_tuning":"A440"}'],
    ["a zero pitch", '{"kammerton_hz":0,"confidence":0.9,"nearest_tuning":"A440"}'],
    ["a negative pitch", '{"kammerton_hz":-432,"confidence":0.9,"nearest_tuning":"A440"}'],
    ["an infinite pitch", '{"kammerton_hz":1e999,"confidence":0.9,"nearest_tuning":"A440"}'],
    ["a text confidence", '{"kammerton_hz":432,"confidence":"90%","nearest_tuning":"A440"}'],
    [
      "an object as tuning",
      '{"kammerton_hz":432,"confidence":0.9,"nearest_tuning":{"toString":1}}',
    ],
    ["a number", "440"],
    ["a text", '"440 Hz"'],
    ["an array", "[432]"],
  ])("keeps an entry with %s as its analysis, as not analysed", async (_name, kammerton) => {
    const queue = await load(stored(kammerton));
    expect(queue.getState()).toEqual({
      tracks: [{ path: "/m/a.flac", filename: "a.flac", kammerton: null }],
      currentIndex: 0,
    });
    queue.playNow(queue.getState().tracks[0]);
    expect(localStorage.getItem(LOCAL)).toBe(stored("null"));
  });

  it("keeps a whole analysis and null as they are, and still drops entries without a path", async () => {
    const analysis = kammerton(432.1);
    const queue = await load(
      JSON.stringify({
        tracks: [null, { path: "/m/a", kammerton: analysis }, { kammerton: analysis }, 7],
        currentIndex: 1,
      }),
    );
    expect(queue.getState()).toEqual({
      tracks: [{ path: "/m/a", kammerton: analysis }],
      currentIndex: 0,
    });
    expect((await load(stored("null"))).getState().tracks[0].kammerton).toBeNull();
  });
});

describe("analysis cache", () => {
  const CACHE = "test-cache";
  // The cache is written a moment after its last change.
  beforeEach(() => vi.useFakeTimers());
  const settle = () => vi.advanceTimersByTime(CACHE_WRITE_DELAY_MS);

  it("gives null for a path never analysed and keeps first-stored order on replace", () => {
    localStorage.removeItem(CACHE);
    const cache = createAnalysisCache(CACHE);
    expect(cache.get("/m/a.flac")).toBeNull();
    cache.set("/m/b.flac", kammerton(432));
    cache.set("/m/a.flac", kammerton(440));
    cache.set("/m/b.flac", kammerton(428.5));
    expect(cache.get("/m/b.flac")?.kammerton_hz).toBe(428.5);
    settle();
    expect(localStorage.getItem(CACHE)).toBe(
      JSON.stringify({ "/m/b.flac": kammerton(428.5), "/m/a.flac": kammerton(440) }),
    );
    expect(createAnalysisCache(CACHE).get("/m/a.flac")).toEqual(kammerton(440));
  });

  it.each([
    ["not JSON", "{oops"],
    ["an array", "[1,2]"],
    ["a number", "7"],
    ["null", "null"],
    ["an empty text", ""],
  ])("starts empty from %s", (_name, text) => {
    localStorage.setItem(CACHE, text);
    const cache = createAnalysisCache(CACHE);
    expect(cache.get("0")).toBeNull();
    cache.set("/x", kammerton(432));
    settle();
    expect(localStorage.getItem(CACHE)).toBe(JSON.stringify({ "/x": kammerton(432) }));
  });

  it("drops stored values the views cannot use and keeps the others in their order", () => {
    localStorage.setItem(
      CACHE,
      JSON.stringify({
        "/a": kammerton(432),
        "/b": { kammerton_hz: "440" },
        "/c": null,
        "/d": 5,
        "/e": { confidence: 1 },
        "/e0": kammerton(0),
        "/e1": kammerton(432, { nearest_tuning: null as never }),
        "/f": kammerton(440),
      }),
    );
    const cache = createAnalysisCache(CACHE);
    expect(
      ["/a", "/b", "/c", "/d", "/e", "/e0", "/e1", "/f"].map(
        (p) => cache.get(p)?.kammerton_hz ?? null,
      ),
    ).toEqual([432, null, null, null, null, null, null, 440]);
    cache.set("/g", kammerton(428));
    settle();
    expect(localStorage.getItem(CACHE)).toBe(
      JSON.stringify({ "/a": kammerton(432), "/f": kammerton(440), "/g": kammerton(428) }),
    );
  });

  it("survives storage that throws", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("full");
    });
    const cache = createAnalysisCache(CACHE);
    cache.set("/x", kammerton(432));
    settle();
    expect(cache.get("/x")?.kammerton_hz).toBe(432);
  });

  it("writes a result after a quiet spell at once, those that follow together, and at once when the page is hidden", () => {
    const key = "test-cache-timing";
    localStorage.removeItem(key);
    const cache = createAnalysisCache(key);
    const writes = vi.spyOn(Storage.prototype, "setItem");
    const written = () =>
      writes.mock.calls.filter(([k]) => k === key).map(([, v]) => JSON.parse(v));
    const paths = (count: number) => Array.from({ length: count }, (_, i) => `/m/${i}.flac`);

    cache.set("/m/0.flac", kammerton(430));
    expect(written().map(Object.keys)).toEqual([paths(1)]);
    for (let i = 1; i < 5; i++) {
      vi.advanceTimersByTime(CACHE_WRITE_DELAY_MS / 5);
      cache.set(`/m/${i}.flac`, kammerton(430 + i));
    }
    expect(written()).toHaveLength(1);
    vi.advanceTimersByTime(CACHE_WRITE_DELAY_MS / 5);
    expect(written().map(Object.keys)).toEqual([paths(1), paths(5)]);

    vi.advanceTimersByTime(5 * CACHE_WRITE_DELAY_MS);
    expect(written()).toHaveLength(2);
    cache.set("/m/5.flac", kammerton(441));
    expect(written()).toHaveLength(3);
    cache.set("/m/6.flac", kammerton(442));
    window.dispatchEvent(new Event("pagehide"));
    expect(written()).toHaveLength(4);
    expect(written()[3]).toEqual(JSON.parse(localStorage.getItem(key)!));
    expect(Object.keys(written()[3])).toEqual(paths(7));
    vi.advanceTimersByTime(5 * CACHE_WRITE_DELAY_MS);
    window.dispatchEvent(new Event("pagehide"));
    expect(written()).toHaveLength(4);
  });
});

// A local storage with a quota counted as WebKit does: key and value, one byte a character while
// a text is all Latin-1, two otherwise. A write beyond the quota throws and changes nothing.
class QuotaStorage implements Storage {
  private items = new Map<string, string>();
  constructor(private quota: number) {}
  static bytes = (text: string) => (/[^\u0000-\u00ff]/.test(text) ? 2 : 1) * text.length;
  used() {
    let sum = 0;
    for (const [k, v] of this.items) sum += QuotaStorage.bytes(k) + QuotaStorage.bytes(v);
    return sum;
  }
  get length() {
    return this.items.size;
  }
  key = (i: number) => [...this.items.keys()][i] ?? null;
  getItem = (k: string) => this.items.get(k) ?? null;
  setItem = (k: string, v: string) => {
    const old = this.items.get(k);
    const change =
      QuotaStorage.bytes(v) -
      (old === undefined ? -QuotaStorage.bytes(k) : QuotaStorage.bytes(old));
    if (this.used() + change > this.quota)
      throw new DOMException("quota exceeded", "QuotaExceededError");
    this.items.set(k, String(v));
  };
  removeItem = (k: string) => void this.items.delete(k);
  clear = () => this.items.clear();
}

describe("a full storage", () => {
  const CACHE = storageKeys.analysisCache;
  const QUEUE = storageKeys.localQueue;
  let storage: QuotaStorage;
  beforeEach(() => {
    vi.useFakeTimers();
    storage = new QuotaStorage(200_000);
    vi.stubGlobal("localStorage", storage);
  });
  afterEach(() => {
    setRoomMaker(null);
    vi.unstubAllGlobals();
  });

  // A path as a collection from many sources has them: beyond Latin-1.
  const path = (i: number, pad = "") => `/musik/Stück ${i} — Ωδή 東京${pad}.flac`;
  const member = (path: string) => `${JSON.stringify(path)}:${JSON.stringify(kammerton(430))}`;
  const storedPaths = () => Object.keys(JSON.parse(storage.getItem(CACHE) ?? "{}"));

  // Fills the storage to its last bytes with cached analyses in the page's own format and
  // answers the cache loaded from them with the paths stored, oldest first.
  function fullCache() {
    const members: string[] = [];
    const fits = (last: string) => {
      try {
        storage.setItem(CACHE, `{${[...members, member(last)].join(",")}}`);
        return true;
      } catch {
        return false;
      }
    };
    while (fits(path(members.length))) members.push(member(path(members.length)));
    // The last bytes too: the newest entry's path grows until nothing more fits.
    const last = members.length - 1;
    members.pop();
    for (let pad = "ü"; fits(path(last, pad)); pad += "ü");
    const cache = createAnalysisCache(CACHE);
    setRoomMaker(cache.giveWay);
    return { cache, stored: storedPaths() };
  }

  it.each([
    [
      "a queue change",
      () => createQueueStore(QUEUE, "path").addToQueue(localTrack("Ärger — 東京.wav")),
      QUEUE,
    ],
    [
      "a setting",
      () => writeStored(storageKeys.kammertonMode, "custom"),
      storageKeys.kammertonMode,
    ],
  ])(
    "%s that does not fit makes the cache give way, its oldest entries first",
    (_name, write, key) => {
      const { cache, stored } = fullCache();
      expect(stored.length).toBeGreaterThan(100);
      write();
      expect(storage.getItem(key)).not.toBeNull();
      const kept = storedPaths();
      // The newest entries stay, in their order; the few oldest went, from memory too.
      expect(kept.length).toBeGreaterThan(stored.length - 10);
      expect(kept).toEqual(stored.slice(-kept.length));
      expect(cache.get(stored[0])).toBeNull();
      expect(cache.get(stored.at(-1)!)).toEqual(kammerton(430));
    },
  );

  it("a queue stays in a full storage through many changes while results keep coming", () => {
    const { cache, stored } = fullCache();
    const queue = createQueueStore<ReturnType<typeof localTrack>>(QUEUE, "path");
    const results = Array.from({ length: 40 }, (_, i) => path(stored.length + i));
    results.forEach((result, i) => {
      queue.addToQueue(localTrack(`Lied ${i} — Ωδή.flac`));
      cache.set(result, kammerton(440));
      vi.advanceTimersByTime(CACHE_WRITE_DELAY_MS);
      expect(JSON.parse(storage.getItem(QUEUE)!).tracks).toHaveLength(i + 1);
    });
    // The cache kept the newest it could, its latest results among them.
    const kept = storedPaths();
    expect(kept).toEqual([...stored, ...results].slice(-kept.length));
    expect(kept.length).toBeGreaterThan(results.length);
  });

  it("a cache write that does not fit keeps as many of the newest entries as fit", () => {
    storage.setItem(QUEUE, "x".repeat(190_000));
    const cache = createAnalysisCache(CACHE);
    const results = Array.from({ length: 200 }, (_, i) => path(i));
    for (const result of results) cache.set(result, kammerton(430));
    vi.advanceTimersByTime(CACHE_WRITE_DELAY_MS);
    const kept = storedPaths();
    expect(kept.length).toBeGreaterThan(0);
    expect(kept).toEqual(results.slice(-kept.length));
    // One entry more would not have fitted.
    const next = results[results.length - kept.length - 1];
    expect(storage.used() + QuotaStorage.bytes(member(next)) + 1).toBeGreaterThan(200_000);
    expect(storage.getItem(QUEUE)).toHaveLength(190_000);
    expect(cache.get(results.at(-1)!)).toEqual(kammerton(430));
    expect(cache.get(results[0])).toBeNull();
  });

  it("a queue too large for the storage on its own is not kept, and nothing breaks", () => {
    const before = '{"tracks":[],"currentIndex":-1}';
    storage.setItem(QUEUE, before);
    const { cache, stored } = fullCache();
    const queue = createQueueStore<ReturnType<typeof localTrack>>(QUEUE, "path");
    const big = localTrack("Ω".repeat(150_000));
    expect(() => queue.playNow(big)).not.toThrow();
    expect(queue.getState().tracks).toEqual([big]);
    expect(storage.getItem(QUEUE)).toBe(before);
    // The cache gave way all the same.
    expect(storedPaths()).toEqual([]);
    expect(cache.get(stored[0])).toBeNull();
  });
});
