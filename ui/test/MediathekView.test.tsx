import { act, fireEvent, render, screen } from "@testing-library/preact";
import type { OnDemandTrack, Position } from "../src/api";
import { deferred, installBridge, settle } from "./fakeBridge";
import { ondemandTrack } from "./fixtures";

/** A fresh page load: new stores and an empty library cache. */
async function load() {
  vi.resetModules();
  const view = await import("../src/MediathekView");
  const stores = await import("../src/stores");
  return { ...view, queue: stores.ondemandQueue };
}

const library = [
  ondemandTrack("1", {
    title: "Morgenlied",
    artist: "Anna Berg",
    album: "Frühe Stunde",
    year: "2019",
  }),
  ondemandTrack("2", { title: "Abendlied", artist: "Carl Dorn", album: "", label: "Nachtlabel" }),
  ondemandTrack("3", { title: "Nachtstück", artist: "Eva Fink", album: "Spät", label: null }),
];
const playing = (position_ms: number, more: Partial<Position> = {}): Position => ({
  position_ms,
  duration_ms: 180000,
  playing: true,
  ...more,
});
const tick = async (ms = 250) => {
  await vi.advanceTimersByTimeAsync(ms);
  await settle();
};
/** Whether the row that shows `text` is collapsed by the search (rejected rows stay mounted). */
const hidden = (text: string) => screen.getByText(text).closest("[hidden]") !== null;
const urls = (bridge: ReturnType<typeof installBridge>) =>
  bridge.callsOf("play_ondemand_track").map((a) => a.url);

describe("MediathekView library", () => {
  it("fetches once per launch: a failure fetches again at the next mount, a success never again", async () => {
    const { MediathekView, ondemandLibraryCache } = await load();
    expect(ondemandLibraryCache).toBeNull();
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    const answer = deferred<OnDemandTrack[]>();
    const bridge = installBridge({ fetch_ondemand_library: () => Promise.reject("HTTP error") });

    const first = render(<MediathekView tageston={null} effectiveHz={432} />);
    await settle();
    expect(log).toHaveBeenCalledWith("HTTP error");
    expect(screen.getByText("0 Titel · 428.7 → 432.0 Hz")).toBeTruthy();
    expect(screen.queryByText("Lade Mediathek...")).toBeNull();
    expect(screen.getByRole("alert").textContent).toBe("Fehler: HTTP error");
    first.unmount();

    bridge.handle("fetch_ondemand_library", () => answer.promise);
    const second = render(<MediathekView tageston={null} effectiveHz={null} />);
    await settle();
    expect(screen.getByText("Lade Mediathek...")).toBeTruthy();
    answer.resolve(library);
    await settle();
    expect(screen.queryByText("Lade Mediathek...")).toBeNull();
    expect(screen.getByText("3 Titel · 428.7 → ... Hz")).toBeTruthy();
    expect(screen.queryByText(/Fehler/)).toBeNull();
    second.unmount();

    render(<MediathekView tageston={null} effectiveHz={null} />);
    await settle();
    expect(screen.getByText("Morgenlied")).toBeTruthy();
    expect(bridge.callsOf("fetch_ondemand_library")).toHaveLength(2);
  });

  it.each([
    ["", ["1", "2", "3"]],
    ["   ", ["1", "2", "3"]],
    ["lied", ["1", "2"]],
    ["LIED", ["1", "2"]],
    ["eva", ["3"]],
    ["frühe", ["1"]],
    ["nachtlabel", ["2"]],
    [" lied", []],
    ["nacht", ["2", "3"]],
    ["2019", []],
  ])("search %j shows %j", async (search, ids) => {
    const { MediathekView } = await load();
    installBridge({ fetch_ondemand_library: () => library });
    render(<MediathekView tageston={null} effectiveHz={432} />);
    await settle();
    fireEvent.input(screen.getByPlaceholderText("Suche..."), { target: { value: search } });
    const shown = library.filter((t) => !hidden(t.title)).map((t) => t.track_id);
    expect(shown).toEqual(ids);
    expect(screen.getByText(`${ids.length} Titel · 428.7 → 432.0 Hz`)).toBeTruthy();
  });

  it("writes the subtitle with album and year only when present", async () => {
    const { MediathekView } = await load();
    installBridge({ fetch_ondemand_library: () => library });
    render(<MediathekView tageston={null} effectiveHz={432} />);
    await settle();
    expect(screen.getByText("Anna Berg · Frühe Stunde · 2019")).toBeTruthy();
    expect(screen.getByText("Carl Dorn")).toBeTruthy();
    expect(screen.getByText("Eva Fink · Spät")).toBeTruthy();
  });

  it("plays a clicked row retuned to the pitch in force, and '+' only queues", async () => {
    const { MediathekView, queue } = await load();
    const bridge = installBridge({ fetch_ondemand_library: () => library });
    const view = render(<MediathekView tageston={null} effectiveHz={null} />);
    await settle();
    fireEvent.click(screen.getAllByText("+")[2]);
    expect(queue.getState().tracks.map((t) => t.track_id)).toEqual(["3"]);
    expect(bridge.callsOf("play_ondemand_track")).toEqual([]);
    expect(screen.getByText("☰ 1")).toBeTruthy();

    fireEvent.click(screen.getByText("Morgenlied"));
    await settle();
    view.rerender(<MediathekView tageston={null} effectiveHz={440.5} />);
    fireEvent.click(screen.getByText("Abendlied"));
    await settle();
    expect(bridge.callsOf("play_ondemand_track")).toEqual([
      { url: library[0].download_url, targetHz: null },
      { url: library[1].download_url, targetHz: 440.5 },
    ]);
    expect(queue.getState().tracks.map((t) => t.track_id)).toEqual(["1", "2", "3"]);
    expect(queue.getState().currentIndex).toBe(1);
  });

  it("opens the row menu at the pointer, kept inside the window", async () => {
    const { MediathekView } = await load();
    installBridge({ fetch_ondemand_library: () => library });
    render(<MediathekView tageston={null} effectiveHz={432} />);
    await settle();
    fireEvent.contextMenu(screen.getByText("Morgenlied"), {
      clientX: window.innerWidth - 5,
      clientY: window.innerHeight - 5,
    });
    const box = screen.getByText("Jetzt abspielen").parentElement!;
    expect(box.style.left).toBe(`${window.innerWidth - 190}px`);
    expect(box.style.top).toBe(`${window.innerHeight - 140}px`);
    fireEvent.click(screen.getByText("Zur Warteschlange"));
    expect(screen.queryByText("Jetzt abspielen")).toBeNull();
    fireEvent.contextMenu(screen.getByText("Abendlied"), { clientX: 30, clientY: 40 });
    const again = screen.getByText("Jetzt abspielen").parentElement!;
    expect([again.style.left, again.style.top]).toEqual(["30px", "40px"]);
  });
});

describe("MediathekView playback", () => {
  async function playing3(positions: () => Position | null) {
    const page = await load();
    vi.useFakeTimers();
    for (const t of library) page.queue.addToQueue(t);
    page.queue.next();
    const bridge = installBridge({
      fetch_ondemand_library: () => library,
      get_ondemand_position: positions,
    });
    const view = render(<page.MediathekView tageston={null} effectiveHz={432} />);
    await settle();
    return { ...page, bridge, view };
  }

  it("advances once per ended track, even while the next start is still buffering", async () => {
    let answer: Position | null = playing(1000);
    const { bridge, queue } = await playing3(() => answer);
    const start = deferred();
    bridge.handle("play_ondemand_track", () => start.promise);
    await tick();
    expect(screen.getByText("0:01 / 3:00")).toBeTruthy();

    answer = playing(180000, { playing: false });
    await tick();
    for (let i = 0; i < 8; i++) await tick();
    expect(urls(bridge)).toEqual([library[1].download_url]);
    expect(queue.getState().currentIndex).toBe(1);

    start.resolve(null);
    answer = playing(500);
    await tick();
    await tick();
    expect(urls(bridge)).toHaveLength(1);
    expect(bridge.callsOf("get_ondemand_position").length).toBeGreaterThanOrEqual(11);
  });

  const ended = playing(180000, { playing: false });
  const openQueue = () => fireEvent.click(screen.getByText("☰ 3"));
  it.each([
    {
      what: "a click on a queue entry",
      at: 2,
      act: () => {
        openQueue();
        fireEvent.click(screen.getByText("Morgenlied", { selector: "div" }));
      },
      plays: 0,
    },
    {
      what: "a click on a library row",
      at: 2,
      act: () => fireEvent.click(screen.getByText("Morgenlied")),
      plays: 0,
    },
    {
      what: "Jetzt abspielen",
      at: 2,
      act: () => {
        fireEvent.contextMenu(screen.getByText("Morgenlied"), { clientX: 10, clientY: 10 });
        fireEvent.click(screen.getByText("Jetzt abspielen"));
      },
      plays: 0,
    },
    { what: "⏮", at: 2, act: () => fireEvent.click(screen.getByText("⏮")), plays: 1 },
    // The track ends just as "⏭" is pressed.
    { what: "⏭", at: 0, act: () => fireEvent.click(screen.getByText("⏭")), plays: 1 },
  ])("after $what only that entry starts while the ended session still answers", async (row) => {
    let answer: Position | null = row.at === 2 ? ended : playing(1000);
    const { bridge, queue } = await playing3(() => answer);
    await act(() => {
      while (queue.getState().currentIndex < row.at) queue.next();
    });
    await tick();
    await tick();
    expect(urls(bridge)).toEqual([]);

    const start = deferred();
    bridge.handle("play_ondemand_track", () => start.promise);
    row.act();
    answer = ended;
    for (let i = 0; i < 6; i++) await tick();
    expect(urls(bridge)).toEqual([library[row.plays].download_url]);
    expect(queue.getState().currentIndex).toBe(row.plays);

    start.resolve(null);
    answer = playing(500);
    await tick();
    await tick();
    expect(urls(bridge)).toHaveLength(1);
    expect(queue.getState().currentIndex).toBe(row.plays);
    expect(screen.getByText("0:00 / 3:00")).toBeTruthy();
  });

  it("does not advance on a poll answer that overlapped a start, even when it arrives after it", async () => {
    const { bridge, queue } = await playing3(() => ended);
    await act(() => {
      queue.next();
      queue.next();
    });
    await tick();
    const late = deferred<Position>();
    bridge.handle("get_ondemand_position", () => late.promise);
    await tick();
    const start = deferred();
    bridge.handle("play_ondemand_track", () => start.promise);
    fireEvent.click(screen.getByText("Morgenlied"));
    const during = deferred<Position>();
    bridge.handle("get_ondemand_position", () => during.promise);
    await tick();
    start.resolve(null);
    await settle();
    late.resolve(ended);
    during.resolve(ended);
    await settle();
    expect(urls(bridge)).toEqual([library[0].download_url]);
    expect(queue.getState().currentIndex).toBe(0);

    // A poll sent after the start has answered is heard again.
    bridge.handle("get_ondemand_position", () => ended);
    await tick();
    expect(urls(bridge)).toEqual([library[0].download_url, library[1].download_url]);
  });

  it("keeps the last entry without a time at the end of the queue", async () => {
    let answer: Position | null = playing(1000);
    const { bridge, queue } = await playing3(() => answer);
    await act(() => {
      queue.next();
      queue.next();
    });
    await tick();
    answer = playing(180000, { playing: false });
    await tick();
    await tick();
    expect(urls(bridge)).toEqual([]);
    expect(screen.getAllByText("Nachtstück")).toHaveLength(2);
    expect(screen.queryByText(/ \/ /)).toBeNull();
  });

  it.each([
    [3500, "restarts the current track", 1, 1],
    [3001, "restarts the current track", 1, 1],
    [3000, "goes back to the previous entry", 0, 0],
    [0, "goes back to the previous entry", 0, 0],
  ])("⏮ at %d ms %s", async (ms, _what, playedIndex, currentIndex) => {
    const { bridge, queue } = await playing3(() => playing(ms));
    await act(() => void queue.next());
    await tick();
    fireEvent.click(screen.getByText("⏮"));
    await settle();
    expect(urls(bridge)).toEqual([library[playedIndex].download_url]);
    expect(queue.getState().currentIndex).toBe(currentIndex);
    expect(bridge.callsOf("seek_ondemand")).toEqual([]);
  });

  it("■ stops and drops the time; ⏭ plays the next entry; a click on the line seeks", async () => {
    let answer: Position | null = playing(60000);
    const { bridge, queue } = await playing3(() => answer);
    await tick();
    const line = screen.getByTestId("progress");
    line.getBoundingClientRect = () => ({ left: 0, width: 100 }) as DOMRect;
    fireEvent.click(line, { clientX: 50 });
    expect(bridge.callsOf("seek_ondemand")).toEqual([{ positionMs: 90000 }]);

    answer = null;
    fireEvent.click(screen.getByText("■"));
    await settle();
    expect(bridge.callsOf("stop_ondemand")).toEqual([{}]);
    expect(screen.queryByText(/ \/ /)).toBeNull();
    await tick();
    expect(urls(bridge)).toEqual([]);

    fireEvent.click(screen.getByText("⏭"));
    await settle();
    expect(urls(bridge)).toEqual([library[1].download_url]);
    expect(queue.getState().currentIndex).toBe(1);
  });

  it("polls only while mounted and while there is a current track", async () => {
    const { bridge, queue, view } = await playing3(() => playing(1000));
    await tick();
    await tick();
    const polled = bridge.callsOf("get_ondemand_position").length;
    expect(polled).toBe(2);
    await act(() => queue.clear());
    await tick();
    expect(bridge.callsOf("get_ondemand_position")).toHaveLength(polled);
    await act(() => void queue.playNow(library[0]));
    await tick();
    expect(bridge.callsOf("get_ondemand_position")).toHaveLength(polled + 1);
    view.unmount();
    await tick();
    await tick();
    expect(bridge.callsOf("get_ondemand_position")).toHaveLength(polled + 1);
  });

  it("advances at the first poll after coming back to an ended track", async () => {
    const { bridge, view, MediathekView } = await playing3(() =>
      playing(180000, { playing: false }),
    );
    view.unmount();
    await tick(2000);
    expect(urls(bridge)).toEqual([]);
    render(<MediathekView tageston={null} effectiveHz={432} />);
    await tick();
    expect(urls(bridge)).toEqual([library[1].download_url]);
  });

  it("shows a failed start in the bar until a start succeeds; the queue keeps the entry", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { bridge, queue } = await playing3(() => null);
    const failure = () => screen.queryByRole("alert")?.textContent ?? null;
    bridge.handle("play_ondemand_track", () => Promise.reject("Download timeout"));
    fireEvent.click(screen.getByText("Abendlied"));
    await settle();
    expect(failure()).toBe("Fehler: Download timeout");
    expect(queue.getState().currentIndex).toBe(1);

    // It belongs to the entry that failed: another entry made current does not show it.
    await act(() => void queue.removeAt(1));
    expect(failure()).toBeNull();
    await act(() => void queue.playNow(library[1]));
    expect(failure()).toBe("Fehler: Download timeout");

    const start = deferred();
    bridge.handle("play_ondemand_track", () => start.promise);
    fireEvent.click(screen.getByText("Morgenlied"));
    await settle();
    expect(failure()).toBeNull();
    start.resolve(null);
    await settle();
    expect(failure()).toBeNull();
    expect(urls(bridge)).toEqual([library[1].download_url, library[0].download_url]);
  });

  it("shows why a started track that is not audio ended, while it stays current", async () => {
    const { bridge, queue } = await playing3(() => ended);
    const probe = "Failed to probe format: Invalid data found when processing input";
    await act(() => {
      queue.next();
      queue.next();
    });
    await tick();
    // Another entry's failure is not this one's.
    bridge.emit("ondemand-failed", { url: library[0].download_url, message: probe });
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
    bridge.emit("ondemand-failed", { url: library[2].download_url, message: probe });
    await settle();
    await tick();
    await tick();
    expect(screen.getByRole("alert").textContent).toBe(`Fehler: ${probe}`);
    expect(queue.getState().currentIndex).toBe(2);
    expect(urls(bridge)).toEqual([]);
  });

  // A queue of two whose second entry has ended: the advance found nothing, the session goes on
  // answering `playing` false.
  async function ranOut() {
    const page = await load();
    vi.useFakeTimers();
    page.queue.addToQueue(library[0]);
    page.queue.addToQueue(library[1]);
    page.queue.next();
    page.queue.next();
    const bridge = installBridge({
      fetch_ondemand_library: () => library,
      get_ondemand_position: () => ended,
    });
    const view = render(<page.MediathekView tageston={null} effectiveHz={432} />);
    await settle();
    await tick();
    await tick();
    return { ...page, bridge, view };
  }
  const addLast = () => fireEvent.click(screen.getAllByText("+")[2]);
  const playNextMenu = () => {
    fireEvent.contextMenu(screen.getByText("Nachtstück"), { clientX: 10, clientY: 10 });
    fireEvent.click(screen.getByText("Als nächstes"));
  };
  it.each([
    ["+", addLast],
    ["Als nächstes", playNextMenu],
  ])("%s after the queue ran out starts nothing", async (_what, add) => {
    const { bridge, queue } = await ranOut();
    add();
    for (let i = 0; i < 8; i++) await tick();
    expect(urls(bridge)).toEqual([]);
    expect(queue.getState().tracks.map((t) => t.track_id)).toEqual(["1", "2", "3"]);
    expect(queue.getState().currentIndex).toBe(1);
    expect(screen.queryByText(/ \/ /)).toBeNull();

    // The listener starts it; its end is then the queue's end again.
    fireEvent.click(screen.getByText("⏭"));
    await settle();
    for (let i = 0; i < 4; i++) await tick();
    expect(urls(bridge)).toEqual([library[2].download_url]);
    expect(queue.getState().currentIndex).toBe(2);
  });

  it("a queue that ran out stays silent when the view is shown again and an entry is added", async () => {
    const { bridge, view, MediathekView } = await ranOut();
    view.unmount();
    render(<MediathekView tageston={null} effectiveHz={432} />);
    await settle();
    addLast();
    for (let i = 0; i < 8; i++) await tick();
    expect(urls(bridge)).toEqual([]);
  });

  it("still advances to an entry added while the last one plays", async () => {
    let answer: Position = playing(1000);
    const page = await load();
    vi.useFakeTimers();
    page.queue.addToQueue(library[0]);
    page.queue.next();
    const bridge = installBridge({
      fetch_ondemand_library: () => library,
      get_ondemand_position: () => answer,
    });
    render(<page.MediathekView tageston={null} effectiveHz={432} />);
    await settle();
    await tick();
    addLast();
    answer = ended;
    for (let i = 0; i < 4; i++) await tick();
    expect(urls(bridge)).toEqual([library[2].download_url]);
  });

  it("shows the queue list with its count and plays an entry from it", async () => {
    const { bridge, queue } = await playing3(() => null);
    fireEvent.click(screen.getByText("☰ 3"));
    expect(screen.getByText("Warteschlange · 3 Titel")).toBeTruthy();
    fireEvent.click(screen.getByText("Nachtstück", { selector: "div" }));
    await settle();
    expect(queue.getState().currentIndex).toBe(2);
    expect(urls(bridge)).toEqual([library[2].download_url]);
  });
});
