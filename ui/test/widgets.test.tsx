import { fireEvent, render, screen } from "@testing-library/preact";
import type { Position } from "../src/api";
import { createQueueStore } from "../src/stores";
import { ContextMenu, queueMenuItems } from "../src/widgets/ContextMenu";
import { QueueList } from "../src/widgets/QueueList";
import { createPositionStore } from "../src/widgets/position";
import { TransportBar } from "../src/widgets/TransportBar";

const pos = (position_ms: number, duration_ms = 200000): Position => ({
  position_ms,
  duration_ms,
  playing: true,
});

type BarProps = Parameters<typeof TransportBar>[0];

/** The bar with the position record `position` in its store. */
function bar({
  position = null,
  ...props
}: Partial<Omit<BarProps, "position">> & { position?: Position | null } = {}) {
  const handlers = { onPrev: vi.fn(), onStop: vi.fn(), onNext: vi.fn(), onSeek: vi.fn() };
  render(
    <TransportBar
      currentTrack={{ id: "A" }}
      position={createPositionStore(position)}
      hasPrev={false}
      hasNext={false}
      displayTitle="Titel"
      displaySub="Sub"
      {...handlers}
      {...props}
    />,
  );
  return handlers;
}

describe("TransportBar", () => {
  it("shows nothing without a current track", () => {
    const { container } = render(
      <TransportBar
        currentTrack={null}
        position={createPositionStore(pos(1000))}
        hasPrev
        hasNext
        onPrev={vi.fn()}
        onStop={vi.fn()}
        onNext={vi.fn()}
        onSeek={vi.fn()}
        displayTitle="x"
        displaySub="y"
      />,
    );
    expect(container.innerHTML).toBe("");
  });

  it.each([
    // position, hasPrev, enabled, lit
    [null, false, false, false],
    [null, true, true, true],
    [pos(3000), false, false, false],
    [pos(3001), false, true, false],
    [pos(3500), true, true, true],
  ])("⏮ with position %j and hasPrev %s: enabled %s, lit %s", (position, hasPrev, enabled, lit) => {
    bar({ position, hasPrev });
    const prev = screen.getByText("⏮") as HTMLButtonElement;
    expect(prev.disabled).toBe(!enabled);
    expect(prev.style.color).toBe(lit ? "rgb(168, 212, 168)" : "rgb(122, 114, 104)");
  });

  it("shows the time and a progress line that seeks to the clicked place", () => {
    const { onSeek } = bar({ position: pos(50000, 200000) });
    expect(screen.getByText("0:50 / 3:20")).toBeTruthy();
    const line = screen.getByTestId("progress");
    line.getBoundingClientRect = () => ({ left: 100, width: 400 }) as DOMRect;
    fireEvent.click(line, { clientX: 200 });
    fireEvent.click(line, { clientX: 100 });
    fireEvent.click(line, { clientX: 101 });
    expect(onSeek.mock.calls).toEqual([[50000], [0], [500]]);
    // The fill is as wide as the line and moved left by the part still to play.
    expect((line.firstChild as HTMLElement).style.transform).toBe("translateX(-75%)");
  });

  it("shows no time and no progress line without a position, no line for duration 0", () => {
    bar();
    expect(screen.queryByText(/\//)).toBeNull();
    bar({ position: pos(7000, 0) });
    expect(screen.getByText("0:07 / 0:00")).toBeTruthy();
    expect(screen.queryByTestId("progress")).toBeNull();
  });

  it("⏭ follows hasNext and ■ is always enabled", () => {
    const { onStop, onNext } = bar({ hasNext: false });
    expect((screen.getByText("⏭") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByText("■"));
    expect(onStop).toHaveBeenCalledOnce();
    expect(onNext).not.toHaveBeenCalled();
  });
});

describe("QueueList", () => {
  const entries = Array.from({ length: 12 }, (_, i) => ({ id: `t${i}` }));
  const list = (queue: { id: string }[], currentIndex: number) => {
    const handlers = { onPlay: vi.fn(), onRemove: vi.fn(), onClear: vi.fn() };
    const { container } = render(
      <QueueList
        queue={queue}
        currentIndex={currentIndex}
        trackKey={(t) => t.id}
        trackTitle={(t) => `Titel ${t.id}`}
        trackSub={(t) => `Sub ${t.id}`}
        {...handlers}
      />,
    );
    return { ...handlers, container };
  };

  it("numbers the entries and marks the current one", () => {
    const { container } = list(entries, 4);
    const rows = [...container.querySelectorAll("[data-index]")];
    const cells = rows.map((row) => row.firstElementChild!.textContent);
    expect(cells).toEqual(["1", "2", "3", "4", "▶", "6", "7", "8", "9", "10", "11", "12"]);
  });

  it("plays a clicked entry, removes without playing and clears", () => {
    const { onPlay, onRemove, onClear } = list(entries.slice(0, 3), 0);
    fireEvent.click(screen.getByText("Titel t1"));
    expect(onPlay).toHaveBeenCalledWith(entries[1], 1);
    fireEvent.click(screen.getAllByText("✕")[0]);
    expect(onRemove).toHaveBeenCalledWith(0);
    expect(onPlay).toHaveBeenCalledOnce();
    fireEvent.click(screen.getByText("Warteschlange leeren"));
    expect(onClear).toHaveBeenCalledOnce();
  });

  it("reads 'Warteschlange ist leer' when empty, without the clear button", () => {
    list([], -1);
    expect(screen.getByText("Warteschlange ist leer")).toBeTruthy();
    expect(screen.queryByText("Warteschlange leeren")).toBeNull();
  });
});

describe("queueMenuItems", () => {
  const queueOf = (ids: string[], currentIndex: number) => {
    localStorage.setItem(
      "menu-q",
      JSON.stringify({ tracks: ids.map((id) => ({ id })), currentIndex }),
    );
    return createQueueStore<{ id: string }>("menu-q", "id");
  };
  const itemsFor = (q: ReturnType<typeof queueOf>, id: string, play = vi.fn(), close = vi.fn()) =>
    Object.fromEntries(
      queueMenuItems({ id }, q, (t) => t.id, play, close).map((i) => [i.label, i]),
    );

  it.each([
    ["a new track after the current one", ["A", "B", "C"], 0, "T", ["A", "T", "B", "C"], 0],
    ["a new track with no current entry", ["A", "B"], -1, "T", ["T", "A", "B"], -1],
    ["a track further back", ["A", "B", "C", "D"], 0, "D", ["A", "D", "B", "C"], 0],
    ["a track right after the current one", ["A", "B", "C"], 0, "B", ["A", "B", "C"], 0],
    ["the current track itself", ["A", "B", "C"], 1, "B", ["A", "B", "C"], 1],
    ["a track before the current one", ["A", "B", "C"], 2, "A", ["A", "B", "C"], 2],
  ])("Als nächstes on %s", (_n, ids, index, id, after, afterIndex) => {
    const q = queueOf(ids, index);
    const play = vi.fn();
    const close = vi.fn();
    itemsFor(q, id, play, close)["Als nächstes"].action();
    expect(q.getState().tracks.map((t) => t.id)).toEqual(after);
    expect(q.getState().currentIndex).toBe(afterIndex);
    expect(close).toHaveBeenCalledOnce();
    expect(play).not.toHaveBeenCalled();
  });

  it("Jetzt abspielen makes a queued track current without moving it and plays it", () => {
    const q = queueOf(["A", "B", "C"], 0);
    const play = vi.fn();
    itemsFor(q, "C", play)["Jetzt abspielen"].action();
    expect(q.getState().currentIndex).toBe(2);
    expect(q.getState().tracks.map((t) => t.id)).toEqual(["A", "B", "C"]);
    expect(play).toHaveBeenCalledWith({ id: "C" });
  });

  it("Zur Warteschlange appends without playing; lists the items in order", () => {
    const q = queueOf(["A"], 0);
    const play = vi.fn();
    const items = queueMenuItems({ id: "T" }, q, (t) => t.id, play, vi.fn());
    expect(items.map((i) => i.label)).toEqual([
      "Jetzt abspielen",
      "Als nächstes",
      "Zur Warteschlange",
    ]);
    items[2].action();
    expect(q.getState().tracks.map((t) => t.id)).toEqual(["A", "T"]);
    expect(play).not.toHaveBeenCalled();
  });
});

describe("ContextMenu", () => {
  it("closes on a click outside the box without running an item", () => {
    const onClose = vi.fn();
    const action = vi.fn();
    const { container } = render(
      <ContextMenu
        menu={{ track: {}, x: 10, y: 20 }}
        onClose={onClose}
        items={[{ label: "Eins", action }]}
      />,
    );
    const [backdrop, box] = [...container.children] as HTMLElement[];
    expect(box.style.left).toBe("10px");
    expect(box.style.top).toBe("20px");
    expect(box.style.background).toBe("rgb(26, 40, 32)");
    fireEvent.click(backdrop);
    expect(onClose).toHaveBeenCalledOnce();
    expect(action).not.toHaveBeenCalled();
    fireEvent.click(screen.getByText("Eins"));
    expect(action).toHaveBeenCalledOnce();
  });
});
