// The playback side that the library and own-music views share, seen through both views: what a
// poll answer repaints, which start's outcome the bar shows, and which session's time it shows.
import { fireEvent, render, screen } from "@testing-library/preact";
import { options, type VNode } from "preact";
import type { Position } from "../src/api";
import type { QueueStore } from "../src/stores";
import { deferred, installBridge, settle } from "./fakeBridge";
import { kammerton, localTrack, ondemandTrack } from "./fixtures";

type Bridge = ReturnType<typeof installBridge>;
type Handlers = Record<string, (args: Record<string, unknown>) => unknown>;

interface Mounted {
  bridge: Bridge;
  queue: QueueStore<unknown>;
  /** The page's command module of this page load. */
  api: typeof import("../src/api");
  /** The entries started so far, by their place in the queue. */
  started: () => number[];
  /** Leaves the view and shows it again. */
  remount: () => Promise<void>;
}

interface ViewCase {
  name: string;
  position: string;
  start: string;
  /** The back end's answer to a start that a later start or a stop overtook. */
  overtaken: string;
  mount: (handlers: Handlers) => Promise<Mounted>;
}

const library = ["Morgenlied", "Abendlied", "Nachtstück"].map((title, i) =>
  ondemandTrack(String(i + 1), { title }),
);
const fileNames = ["a.flac", "b.flac", "c.flac"];

/** A fresh page load with the view's queue of three entries, the first one current. */
async function pageLoad<T>(
  pick: (stores: typeof import("../src/stores")) => QueueStore<T>,
  tracks: T[],
) {
  vi.resetModules();
  vi.useFakeTimers();
  const api = await import("../src/api");
  const queue = pick(await import("../src/stores"));
  for (const t of tracks) queue.addToQueue(t);
  queue.next();
  return { api, queue: queue as QueueStore<unknown> };
}

const views: ViewCase[] = [
  {
    name: "library",
    position: "get_ondemand_position",
    start: "play_ondemand_track",
    overtaken: "Track stopped during buffering",
    async mount(handlers) {
      const page = await pageLoad((s) => s.ondemandQueue, library);
      const bridge = installBridge({ fetch_ondemand_library: () => library, ...handlers });
      const { MediathekView } = await import("../src/MediathekView");
      const show = () => render(<MediathekView tageston={null} effectiveHz={432} />);
      let view = show();
      await settle();
      return {
        ...page,
        bridge,
        started: () =>
          bridge
            .callsOf("play_ondemand_track")
            .map((a) => library.findIndex((t) => t.download_url === a.url)),
        async remount() {
          view.unmount();
          view = show();
          await settle();
        },
      };
    },
  },
  {
    name: "own music",
    position: "get_local_position",
    start: "play_local_track",
    overtaken: "File stopped before playback",
    async mount(handlers) {
      const files = fileNames.map((n) => localTrack(n, { kammerton: kammerton(432) }));
      const page = await pageLoad((s) => s.localQueue, files);
      const bridge = installBridge({
        "plugin:dialog|open": () => "/music",
        scan_local_directory: () => files.map((f) => ({ ...f })),
        ...handlers,
      });
      const { LocalView } = await import("../src/LocalView");
      const show = async () => {
        const view = render(<LocalView tageston={null} effectiveHz={432} />);
        fireEvent.click(screen.getByText("Ordner"));
        await settle();
        return view;
      };
      let view = await show();
      return {
        ...page,
        bridge,
        started: () =>
          bridge.callsOf("play_local_track").map((a) => fileNames.indexOf(String(a.path).slice(7))),
        async remount() {
          view.unmount();
          view = await show();
        },
      };
    },
  },
];

const playing = (position_ms: number, more: Partial<Position> = {}): Position => ({
  position_ms,
  duration_ms: 180000,
  playing: true,
  ...more,
});
const ended = playing(180000, { playing: false });
const tick = async (ms = 250) => {
  await vi.advanceTimersByTimeAsync(ms);
  await settle();
};
const time = () => screen.queryByText(/^\d+:\d\d \/ \d+:\d\d$/)?.textContent ?? null;
const alert = () => screen.queryByRole("alert")?.textContent ?? null;

/** The names of the components that rendered while `act` ran, each once. */
async function componentsRenderedDuring(act: () => Promise<void>) {
  const names = new Set<string>();
  const previous = options.diffed;
  options.diffed = (vnode: VNode) => {
    if (typeof vnode.type === "function") names.add(vnode.type.name);
    previous?.(vnode);
  };
  try {
    await act();
  } finally {
    options.diffed = previous;
  }
  return [...names].sort();
}

describe.each(views)("the $name view's player", (view) => {
  /** Mounts the view with the position answer `answer()` and lets one poll answer. */
  async function mounted(answer: () => unknown, handlers: Handlers = {}) {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const m = await view.mount({ [view.position]: answer, ...handlers });
    await tick();
    return m;
  }
  /** Makes each start answer from the returned list of deferred answers, in order. */
  function startsAnswerLater(m: Mounted, count: number) {
    const answers = Array.from({ length: count }, () => deferred());
    const pending = [...answers];
    m.bridge.handle(view.start, () => pending.shift()!.promise);
    return answers;
  }

  it("repaints the transport bar alone on a new poll answer and nothing on an equal one", async () => {
    let answer = playing(1000);
    await mounted(() => answer);
    expect(time()).toBe("0:01 / 3:00");
    answer = playing(2000);
    expect(await componentsRenderedDuring(tick)).toEqual(["TransportBar"]);
    expect(time()).toBe("0:02 / 3:00");
    answer = playing(2000);
    expect(await componentsRenderedDuring(tick)).toEqual([]);
    expect(time()).toBe("0:02 / 3:00");
  });

  it.each([
    {
      what: "■ while it starts",
      act: () => fireEvent.click(screen.getByText("■")),
      later: null,
      shown: null,
    },
    {
      what: "⏭ again while it starts, the later start playing",
      act: () => fireEvent.click(screen.getByText("⏭")),
      later: "plays",
      shown: null,
    },
    {
      what: "⏭ again while it starts, the later start failing",
      act: () => fireEvent.click(screen.getByText("⏭")),
      later: "Download timeout",
      shown: "Fehler: Download timeout",
    },
    {
      what: "the tuning tone started while it starts",
      act: (m: Mounted) => void m.api.call("start_stimmton", { hz: 432 }),
      later: null,
      shown: null,
    },
  ])("shows nothing of a start ended by $what", async ({ act, later, shown }) => {
    const m = await mounted(() => null);
    const [first, second] = startsAnswerLater(m, 2);
    fireEvent.click(screen.getByText("⏭"));
    await settle();
    act(m);
    await settle();
    first.reject(view.overtaken);
    await settle();
    expect(alert()).toBeNull();
    if (later === "plays") second.resolve(null);
    else if (later) second.reject(later);
    await settle();
    expect(alert()).toBe(shown);
  });

  it("shows no time while a start runs and after it failed, nor advances on the old session", async () => {
    let answer: Position | null = playing(2000);
    const m = await mounted(() => answer);
    expect(time()).toBe("0:02 / 3:00");
    const [start] = startsAnswerLater(m, 1);
    fireEvent.click(screen.getByText("⏭"));
    for (let i = 0; i < 3; i++) await tick();
    expect(time()).toBeNull();

    // The start was refused; the session it was to replace still answers, then ends.
    start.reject("Kaputt");
    await settle();
    for (let i = 0; i < 2; i++) await tick();
    expect(time()).toBeNull();
    answer = ended;
    for (let i = 0; i < 4; i++) await tick();
    expect(m.started()).toEqual([1]);
    expect(m.queue.getState().currentIndex).toBe(1);
    expect(alert()).toBe("Fehler: Kaputt");

    // The listener's next start is the bar's session again.
    m.bridge.handle(view.start, () => null);
    fireEvent.click(screen.getByText("⏭"));
    await settle();
    answer = playing(500);
    await tick();
    expect(time()).toBe("0:00 / 3:00");
    expect(m.started()).toEqual([1, 2]);
  });

  it("does not advance on the old session's end when shown again while a start runs", async () => {
    let answer: Position | null = playing(2000);
    const m = await mounted(() => answer);
    const [start] = startsAnswerLater(m, 1);
    fireEvent.click(screen.getByText("⏭"));
    await settle();
    await m.remount();
    answer = ended;
    for (let i = 0; i < 4; i++) await tick();
    expect(m.started()).toEqual([1]);
    expect(time()).toBeNull();

    start.resolve(null);
    answer = playing(1000);
    await settle();
    await tick();
    expect(time()).toBe("0:01 / 3:00");
  });

  it("shows no time from a poll that overlapped ■", async () => {
    const m = await mounted(() => playing(5000));
    expect(time()).toBe("0:05 / 3:00");
    const late = deferred<Position>();
    m.bridge.handle(view.position, () => late.promise);
    await tick();
    m.bridge.handle(view.position, () => null);
    fireEvent.click(screen.getByText("■"));
    await settle();
    expect(time()).toBeNull();
    late.resolve(playing(5250));
    await settle();
    expect(time()).toBeNull();
  });
});
