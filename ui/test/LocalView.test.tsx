import { act, fireEvent, render, screen } from "@testing-library/preact";
import type { KammertonResult, LocalTrack, Position } from "../src/api";
import { deferred, installBridge, settle } from "./fakeBridge";
import { kammerton, localTrack } from "./fixtures";

async function load() {
  vi.resetModules();
  const view = await import("../src/LocalView");
  const stores = await import("../src/stores");
  return { ...view, queue: stores.localQueue, cache: stores.analysisCache };
}

type Bridge = ReturnType<typeof installBridge>;

/** Mounts the view and scans a folder with the given files. */
async function scanned(files: LocalTrack[], handlers: Record<string, (a: any) => unknown> = {}) {
  const page = await load();
  const bridge = installBridge({
    "plugin:dialog|open": () => "/music",
    scan_local_directory: () => files.map((f) => ({ ...f })),
    ...handlers,
  });
  const view = render(<page.LocalView tageston={null} effectiveHz={432} />);
  fireEvent.click(screen.getByText("Ordner"));
  await settle();
  return { ...page, bridge, view };
}

const plays = (bridge: Bridge) => bridge.callsOf("play_local_track");
const LOSSY = "Lossy format (mp3) not supported — please re-rip as FLAC or WAV";

describe("LocalView folder and analysis", () => {
  it("opens the folder dialog and does nothing when it is cancelled", async () => {
    const { LocalView } = await load();
    const bridge = installBridge({ "plugin:dialog|open": () => null });
    render(<LocalView tageston={null} effectiveHz={null} />);
    fireEvent.click(screen.getByText("Ordner"));
    await settle();
    expect(bridge.callsOf("plugin:dialog|open")).toEqual([
      { directory: true, multiple: false, title: "Musikordner wählen" },
    ]);
    expect(bridge.callsOf("scan_local_directory")).toEqual([]);
    expect(screen.getByText("0 Dateien · Ziel: ... Hz")).toBeTruthy();
  });

  it("fills in cached analyses at a scan and logs a failed scan, keeping the list", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    const page = await load();
    page.cache.set(
      "/music/b.flac",
      kammerton(440.04, { nearest_tuning: "A440", confidence: 0.876 }),
    );
    const answer = deferred<LocalTrack[]>();
    const bridge = installBridge({
      "plugin:dialog|open": () => "/music",
      scan_local_directory: () => answer.promise,
    });
    render(<page.LocalView tageston={null} effectiveHz={432} />);
    fireEvent.click(screen.getByText("Ordner"));
    await settle();
    expect(screen.getByText("...")).toBeTruthy();
    answer.resolve([
      localTrack("a.flac"),
      localTrack("b.flac"),
      localTrack("c.mp3", { is_lossy_warning: true }),
    ]);
    await settle();
    expect(bridge.callsOf("scan_local_directory")).toEqual([{ path: "/music" }]);
    expect(screen.getByText("440.0 Hz · A440 · 88%")).toBeTruthy();
    expect(screen.getAllByText("Analyse")).toHaveLength(2);
    expect(screen.getByText("LOSSY")).toBeTruthy();
    expect(screen.getByText("3 Dateien · Ziel: 432.0 Hz")).toBeTruthy();
    expect(bridge.callsOf("analyze_local_track")).toEqual([]);

    bridge.handle("scan_local_directory", () => Promise.reject("Directory not found"));
    fireEvent.click(screen.getByText("Ordner"));
    await settle();
    expect(log).toHaveBeenCalledWith("Scan:", "Directory not found");
    expect(screen.getByText("3 Dateien · Ziel: 432.0 Hz")).toBeTruthy();
    expect(screen.getByText("Ordner")).toBeTruthy();
  });

  it("searches the file name only", async () => {
    await scanned([
      localTrack("Bach Suite.flac"),
      localTrack("Chopin.wav"),
      localTrack("music.aiff"),
    ]);
    const search = screen.getByPlaceholderText("Suche...");
    for (const [text, n] of [
      ["   ", 3],
      ["bach", 1],
      ["music", 1],
      ["CHOPIN", 1],
      [" suite", 1],
      [" bach", 0],
    ] as const) {
      fireEvent.input(search, { target: { value: text } });
      expect(screen.getByText(`${n} Dateien · Ziel: 432.0 Hz`)).toBeTruthy();
    }
  });

  it("Alle analysieren goes through the unanalysed files one at a time and clears its status", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const files = Array.from({ length: 10 }, (_, i) =>
      localTrack(`f${i}.flac`, { kammerton: i < 5 ? kammerton(432) : null }),
    );
    const pending: Record<string, ReturnType<typeof deferred<KammertonResult>>> = {};
    const { bridge, cache } = await scanned(files, {
      analyze_local_track: ({ path }) => (pending[path as string] = deferred()).promise,
    });
    vi.useFakeTimers();
    fireEvent.click(screen.getByText("Alle analysieren"));
    await settle();
    for (let i = 5; i < 10; i++) {
      expect(screen.getByText(`Analysiere ${i + 1}/10...`)).toBeTruthy();
      expect((screen.getByText("Alle analysieren") as HTMLButtonElement).disabled).toBe(true);
      expect(Object.keys(pending)).toHaveLength(i - 4);
      const answer = pending[`/music/f${i}.flac`];
      if (i === 7) answer.reject("Analysis failed");
      else answer.resolve(kammerton(430 + i));
      await settle();
    }
    expect(screen.getByText("5 analysiert")).toBeTruthy();
    expect(bridge.callsOf("analyze_local_track")).toHaveLength(5);
    expect(cache.get("/music/f9.flac")?.kammerton_hz).toBe(439);
    expect(screen.getByText("439.0 Hz · A440 · 87%")).toBeTruthy();
    expect(screen.getAllByText("Analyse")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(2999);
    await settle();
    expect(screen.getByText("5 analysiert")).toBeTruthy();
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(screen.queryByText("5 analysiert")).toBeNull();
    expect(screen.getByText("Alle analysieren")).toBeTruthy();
  });

  it("marks the row under analysis and hides 'Alle analysieren' once all are analysed", async () => {
    const answer = deferred<KammertonResult>();
    const { bridge } = await scanned([localTrack("a.flac")], {
      analyze_local_track: () => answer.promise,
    });
    fireEvent.click(screen.getByText("Analyse"));
    await settle();
    // Marked busy, it takes its click as a disabled button would: no second analysis, no play.
    const busy = screen.getByRole("button", { name: "..." });
    expect(busy.getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(busy);
    await settle();
    expect(bridge.callsOf("analyze_local_track")).toHaveLength(1);
    expect(bridge.callsOf("play_local_track")).toEqual([]);
    answer.resolve(kammerton(428.7));
    await settle();
    expect(screen.getByText("+")).toBeTruthy();
    expect(screen.queryByText("Alle analysieren")).toBeNull();
  });
});

describe("LocalView playback", () => {
  it("analyses an unanalysed file before playing it and sends both pitches", async () => {
    const answer = deferred<KammertonResult>();
    const { bridge, queue, view, LocalView } = await scanned([localTrack("a.flac")], {
      analyze_local_track: () => answer.promise,
    });
    fireEvent.click(screen.getByText("a.flac"));
    await settle();
    expect(screen.getByText("Analysiere...")).toBeTruthy();
    expect(plays(bridge)).toEqual([]);
    view.rerender(<LocalView tageston={null} effectiveHz={440} />);
    answer.resolve(kammerton(443.1));
    await settle();
    expect(screen.queryByText("Analysiere...")).toBeNull();
    expect(plays(bridge)).toEqual([{ path: "/music/a.flac", sourceHz: 443.1, targetHz: 440 }]);
    expect(queue.getState().tracks[0].kammerton?.kammerton_hz).toBe(443.1);
    expect(screen.getByText("443.1 Hz → 440.0 Hz")).toBeTruthy();
  });

  it("plays a lossy file with sourceHz null after its analysis fails and logs both failures", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    const { bridge, queue } = await scanned([localTrack("x.mp3", { is_lossy_warning: true })], {
      analyze_local_track: () => Promise.reject("Lossy format"),
      play_local_track: () => Promise.reject(LOSSY),
    });
    fireEvent.click(screen.getByText("x.mp3"));
    await settle();
    expect(plays(bridge)).toEqual([{ path: "/music/x.mp3", sourceHz: null, targetHz: 432 }]);
    expect(log.mock.calls).toEqual([
      ["Analyze:", "Lossy format"],
      ["Local play:", LOSSY],
    ]);
    expect(screen.getByText("Analyse")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toBe(`Fehler: ${LOSSY}`);
    expect(queue.getState().tracks.map((t) => t.filename)).toEqual(["x.mp3"]);
    expect(queue.getState().currentIndex).toBe(0);

    bridge.handle("play_local_track", () => null);
    fireEvent.click(screen.getByText("x.mp3", { selector: "span" }));
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("'+' after the queue ran out starts nothing", async () => {
    const files = ["a.flac", "b.flac"].map((n) => localTrack(n, { kammerton: kammerton(432) }));
    const { bridge, queue } = await scanned(files, {
      get_local_position: () => ({ position_ms: 5000, duration_ms: 5000, playing: false }),
    });
    vi.useFakeTimers();
    fireEvent.click(screen.getByText("a.flac"));
    await settle();
    for (let i = 0; i < 4; i++) {
      await vi.advanceTimersByTimeAsync(250);
      await settle();
    }
    fireEvent.click(screen.getAllByText("+")[1]);
    for (let i = 0; i < 8; i++) {
      await vi.advanceTimersByTimeAsync(250);
      await settle();
    }
    expect(plays(bridge).map((p) => p.path)).toEqual(["/music/a.flac"]);
    expect(queue.getState().tracks.map((t) => t.filename)).toEqual(["a.flac", "b.flac"]);
    expect(queue.getState().currentIndex).toBe(0);
  });

  it("plays a queue entry outside the file list with the cached analysis, or unshifted", async () => {
    const page = await load();
    page.cache.set("/elsewhere/b.flac", kammerton(435));
    page.queue.addToQueue(localTrack("a.flac", { path: "/elsewhere/a.flac" }));
    page.queue.addToQueue(localTrack("b.flac", { path: "/elsewhere/b.flac" }));
    const bridge = installBridge();
    render(<page.LocalView tageston={null} effectiveHz={null} />);
    fireEvent.click(screen.getByText("☰ 2"));
    expect(screen.getAllByText("Nicht analysiert")).toHaveLength(2);
    fireEvent.click(screen.getByText("a.flac"));
    await settle();
    fireEvent.click(screen.getByText("b.flac", { selector: "div" }));
    await settle();
    expect(plays(bridge)).toEqual([
      { path: "/elsewhere/a.flac", sourceHz: null, targetHz: null },
      { path: "/elsewhere/b.flac", sourceHz: 435, targetHz: null },
    ]);
    expect(bridge.callsOf("analyze_local_track")).toEqual([]);
    expect(screen.getAllByText("Nicht analysiert")).toHaveLength(1);
    expect(screen.getAllByText("435.0 Hz → ... Hz")).toHaveLength(2);
  });

  it("advances to the next file once it ends, analysing it first", async () => {
    const files = [localTrack("a.flac", { kammerton: kammerton(432) }), localTrack("b.flac")];
    let answer: Position = { position_ms: 1000, duration_ms: 5000, playing: true };
    const analysed = deferred<KammertonResult>();
    const { bridge, queue } = await scanned(files, {
      get_local_position: () => answer,
      analyze_local_track: () => analysed.promise,
    });
    vi.useFakeTimers();
    await act(() => {
      for (const f of files) queue.addToQueue(f);
      queue.next();
    });
    await vi.advanceTimersByTimeAsync(250);
    await settle();
    expect(screen.getByText("0:01 / 0:05")).toBeTruthy();
    answer = { position_ms: 5000, duration_ms: 5000, playing: false };
    for (let i = 0; i < 6; i++) {
      await vi.advanceTimersByTimeAsync(250);
      await settle();
    }
    expect(bridge.callsOf("analyze_local_track")).toEqual([{ path: "/music/b.flac" }]);
    analysed.resolve(kammerton(444));
    await settle();
    answer = { position_ms: 10, duration_ms: 5000, playing: true };
    await vi.advanceTimersByTimeAsync(500);
    await settle();
    expect(plays(bridge)).toEqual([{ path: "/music/b.flac", sourceHz: 444, targetHz: 432 }]);
    expect(queue.getState().currentIndex).toBe(1);
  });

  it("starts nothing else while a clicked entry is analysed before it plays", async () => {
    const files = [
      localTrack("a.flac", { kammerton: kammerton(432) }),
      localTrack("b.flac"),
      localTrack("c.flac", { kammerton: kammerton(440) }),
    ];
    const analysed = deferred<KammertonResult>();
    const { bridge, queue } = await scanned(files, {
      get_local_position: () => ({ position_ms: 3000, duration_ms: 3000, playing: false }),
      analyze_local_track: () => analysed.promise,
    });
    vi.useFakeTimers();
    // The last entry has ended: the end of the queue.
    await act(() => {
      for (const f of files) queue.addToQueue(f);
      queue.playNow(files[2]);
    });
    await vi.advanceTimersByTimeAsync(250);
    await settle();
    expect(plays(bridge)).toEqual([]);

    fireEvent.click(screen.getByText("☰ 3"));
    fireEvent.click(screen.getByText("b.flac", { selector: "div" }));
    for (let i = 0; i < 8; i++) {
      await vi.advanceTimersByTimeAsync(250);
      await settle();
    }
    expect(plays(bridge)).toEqual([]);
    expect(queue.getState().currentIndex).toBe(1);
    analysed.resolve(kammerton(445));
    await settle();
    expect(plays(bridge)).toEqual([{ path: "/music/b.flac", sourceHz: 445, targetHz: 432 }]);
    expect(queue.getState().currentIndex).toBe(1);
  });

  it("queues from the row menu: 'Als nächstes' after the current entry, no playback", async () => {
    const files = ["a.flac", "b.flac", "c.flac"].map((n) =>
      localTrack(n, { kammerton: kammerton(432) }),
    );
    const { bridge, queue } = await scanned(files);
    fireEvent.click(screen.getByText("a.flac"));
    await settle();
    fireEvent.click(screen.getAllByText("+")[2]);
    fireEvent.contextMenu(screen.getByText("b.flac"), { clientX: 10, clientY: 10 });
    fireEvent.click(screen.getByText("Als nächstes"));
    expect(queue.getState().tracks.map((t) => t.filename)).toEqual(["a.flac", "b.flac", "c.flac"]);
    expect(queue.getState().currentIndex).toBe(0);
    expect(plays(bridge)).toHaveLength(1);
  });
});
