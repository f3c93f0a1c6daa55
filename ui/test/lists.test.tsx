// The library and file lists as a listener uses them: what a change repaints, what the search
// shows and keeps, where a click goes, and how a row looks under the pointer.
import { fireEvent, render, screen } from "@testing-library/preact";
import type { KammertonResult, LocalTrack } from "../src/api";
import { deferred, installBridge, settle } from "./fakeBridge";
import { kammerton, localTrack, ondemandTrack } from "./fixtures";

async function scannedFiles(files: LocalTrack[], handlers: Record<string, (a: any) => unknown>) {
  vi.resetModules();
  const { LocalView } = await import("../src/LocalView");
  const { localQueue } = await import("../src/stores");
  const bridge = installBridge({
    "plugin:dialog|open": () => "/music",
    scan_local_directory: () => files.map((f) => ({ ...f })),
    ...handlers,
  });
  render(<LocalView tageston={null} effectiveHz={432} />);
  fireEvent.click(screen.getByText("Ordner"));
  await settle();
  return { bridge, queue: localQueue };
}

/** The rows of the list in document order. */
const rows = () => [...document.querySelectorAll<HTMLElement>("[data-index]")];
const shownTexts = () =>
  rows()
    .filter((r) => !r.hidden)
    .map((r) => r.textContent);
const rowOf = (text: string) => screen.getByText(text).closest<HTMLElement>("[data-index]")!;

describe("a list of files", () => {
  it("repaints only the row whose analysis arrived; every other row stays as it was", async () => {
    const answer = deferred<KammertonResult>();
    const names = ["a.flac", "b.flac", "c.wav", "d.flac"];
    await scannedFiles(
      names.map((n) => localTrack(n)),
      { analyze_local_track: () => answer.promise },
    );
    const texts = rows().map((r) => r.textContent);
    fireEvent.click(rowOf("c.wav").querySelector("[data-control]")!);
    await settle();
    const before = rows();

    const records: MutationRecord[] = [];
    const observer = new MutationObserver((batch) => records.push(...batch));
    observer.observe(before[0].parentElement!, {
      subtree: true,
      childList: true,
      characterData: true,
      attributes: true,
    });
    answer.resolve(kammerton(431.9, { confidence: 0.5, nearest_tuning: "A432" }));
    await settle();
    observer.disconnect();

    const after = rows();
    expect(after.filter((_, i) => i !== 2)).toEqual(before.filter((_, i) => i !== 2));
    expect(after.map((r) => r.textContent)).toEqual([
      texts[0],
      texts[1],
      "c.wav431.9 Hz · A432 · 50%+",
      texts[3],
    ]);
    // The third row was made again; nothing else in the list was touched.
    expect(records.length).toBeGreaterThan(0);
    const third = [before[2], after[2]];
    for (const record of records) {
      const inThird = third.some((row) => row.contains(record.target));
      const moved = [...record.addedNodes, ...record.removedNodes];
      expect(
        inThird || (moved.length > 0 && moved.every((n) => third.includes(n as HTMLElement))),
      ).toBe(true);
    }
  });

  it.each([
    ["as many", ["x.flac", "y.wav", "z.flac"]],
    ["fewer", ["y.wav"]],
    ["more", ["v.flac", "w.flac", "x.flac", "y.wav", "z.flac"]],
  ])(
    "another folder with %s files shows its own rows alone, and a click plays its file",
    async (_, names) => {
      let folder = ["a.flac", "b.flac", "c.wav"];
      const { bridge } = await scannedFiles([], {
        scan_local_directory: () => folder.map((n) => localTrack(n, { kammerton: kammerton(440) })),
      });
      expect(shownTexts()).toEqual(folder.map((n) => `${n}440.0 Hz · A440 · 87%+`));
      folder = names;
      fireEvent.click(screen.getByText("Ordner"));
      await settle();
      expect(shownTexts()).toEqual(names.map((n) => `${n}440.0 Hz · A440 · 87%+`));
      expect(rows().map((r) => r.dataset.index)).toEqual(names.map((_, i) => String(i)));
      fireEvent.click(rowOf(names[names.length - 1]));
      await settle();
      expect(bridge.callsOf("play_local_track").map((a) => a.path)).toEqual([
        `/music/${names[names.length - 1]}`,
      ]);
    },
  );

  it("plays a clicked row; '+' only queues, 'Analyse' only analyses; a right click opens its menu", async () => {
    const { bridge, queue } = await scannedFiles(
      [localTrack("a.flac", { kammerton: kammerton(440) }), localTrack("b.wav")],
      { analyze_local_track: () => kammerton(432) },
    );
    fireEvent.click(screen.getByText("+"));
    fireEvent.click(screen.getByText("Analyse"));
    await settle();
    expect(queue.getState().tracks.map((t) => t.filename)).toEqual(["a.flac"]);
    expect(bridge.callsOf("analyze_local_track")).toEqual([{ path: "/music/b.wav" }]);
    expect(bridge.callsOf("play_local_track")).toEqual([]);

    fireEvent.contextMenu(screen.getByText("b.wav"), { clientX: 30, clientY: 40 });
    fireEvent.click(screen.getByText("Jetzt abspielen"));
    await settle();
    // The row's padding and its text block belong to the row as much as its text does.
    fireEvent.click(rowOf("a.flac"));
    await settle();
    expect(bridge.callsOf("play_local_track").map((a) => a.path)).toEqual([
      "/music/b.wav",
      "/music/a.flac",
    ]);
  });
});

describe("a row's texts", () => {
  // Names from the folder and titles from the station are shown as they are: no markup in them
  // makes an element, an attribute or a script of the page.
  const hostile = [
    `<img src=x onerror="window.__ran=1">`,
    `</div><b data-index="9">Fett</b> & "Zitat" 'x'`,
    "&amp; &lt;b&gt;",
  ];

  it.each(hostile)("a file named %j", async (name) => {
    await scannedFiles(
      [
        localTrack(`${name}.flac`),
        localTrack(`${name}.wav`, { kammerton: kammerton(432, { nearest_tuning: name }) }),
      ],
      {},
    );
    expect(rows().map((r) => r.querySelector(".vt-filename")!.textContent)).toEqual([
      `${name}.flac`,
      `${name}.wav`,
    ]);
    expect(rows()[1].querySelector(".vt-pitch")!.textContent).toBe(`432.0 Hz · ${name} · 87%`);
    expect(document.querySelectorAll("img, b")).toHaveLength(0);
    expect((window as { __ran?: number }).__ran).toBeUndefined();
  });

  it.each(hostile)("a station's track titled %j", async (title) => {
    vi.resetModules();
    const { MediathekView } = await import("../src/MediathekView");
    installBridge({
      fetch_ondemand_library: () => [
        ondemandTrack("1", { title, artist: title, album: title, year: "1999" }),
      ],
    });
    render(<MediathekView tageston={null} effectiveHz={432} />);
    await settle();
    const [row] = rows();
    expect(rows()).toHaveLength(1);
    expect(row.querySelector(".vt-title")!.textContent).toBe(title);
    expect(row.querySelector(".vt-sub")!.textContent).toBe(`${title} · ${title} · 1999`);
    expect(document.querySelectorAll("img, b")).toHaveLength(0);
    expect((window as { __ran?: number }).__ran).toBeUndefined();
  });
});

describe("the search over a list", () => {
  const library = [
    ondemandTrack("1", { title: "Ärger im Äther", artist: "Zoë" }),
    ondemandTrack("2", { title: "Лето", artist: "Группа Север" }),
    ondemandTrack("3", { title: "Σοφία", artist: "ΣΤΑΘΗΣ", album: "Straße" }),
    ondemandTrack("4", { title: "Ende", artist: "Zoë", label: "ÆON Records" }),
  ];
  const titles = (ids: string[]) => ids.map((id) => library[Number(id) - 1].title);

  it.each([
    ["ärger", ["1"]],
    ["ÄTHER", ["1"]],
    ["zoë", ["1", "4"]],
    ["ЛЕТО", ["2"]],
    ["север", ["2"]],
    ["ΣΟΦΊΑ", ["3"]],
    ["σταθης", ["3"]],
    // Lower case only, no folding: "ẞ" lowers to "ß", "SS" does not.
    ["STRAẞE", ["3"]],
    ["STRASSE", []],
    ["æon", ["4"]],
    ["e ", []],
    [" im ", ["1"]],
  ])("%j shows %j, in the library's order", async (search, ids) => {
    vi.resetModules();
    const { MediathekView } = await import("../src/MediathekView");
    installBridge({ fetch_ondemand_library: () => library });
    render(<MediathekView tageston={null} effectiveHz={432} />);
    await settle();
    fireEvent.input(screen.getByPlaceholderText("Suche..."), { target: { value: search } });
    await settle();
    expect(shownTexts().map((t) => t!.replace(/\+$/, "").split(/Zoë|Группа|ΣΤΑΘΗΣ/)[0])).toEqual(
      titles(ids),
    );
    expect(screen.getByText(`${ids.length} Titel · 428.7 → 432.0 Hz`)).toBeTruthy();
  });

  it("keeps the rejected rows mounted, so Backspace shows the very same rows again", async () => {
    vi.resetModules();
    const { MediathekView } = await import("../src/MediathekView");
    installBridge({ fetch_ondemand_library: () => library });
    render(<MediathekView tageston={null} effectiveHz={432} />);
    await settle();
    const before = rows();
    const field = screen.getByPlaceholderText("Suche...");
    fireEvent.input(field, { target: { value: "z" } });
    await settle();
    expect(rows()).toEqual(before);
    expect(before.map((r) => r.hidden)).toEqual([false, true, true, false]);
    fireEvent.input(field, { target: { value: "" } });
    await settle();
    expect(rows()).toEqual(before);
    expect(before.map((r) => r.hidden)).toEqual([false, false, false, false]);
    expect(screen.getByText("4 Titel · 428.7 → 432.0 Hz")).toBeTruthy();
  });
});

describe("the rows' look", () => {
  /**
   * The value of `property` for `el`, with the pointer over `pointer` (or nowhere): the document's
   * :hover rules then hold for `pointer` and the elements around it.
   */
  function styleOf(el: Element, property: string, pointer: Element | null = null) {
    let value = getComputedStyle(el).getPropertyValue(property);
    if (!pointer || !el.contains(pointer)) return value;
    for (const sheet of document.styleSheets)
      for (const rule of sheet.cssRules) {
        if (!(rule instanceof CSSStyleRule)) continue;
        const own = rule.style.getPropertyValue(property);
        const hovers = rule.selectorText.split(",").map((s) => s.trim());
        if (own && hovers.some((s) => s.endsWith(":hover") && el.matches(s.slice(0, -6))))
          value = own;
      }
    return value;
  }

  it("shows the current row, a queued '+', the pointer's row and '+' as the theme gives them", async () => {
    vi.resetModules();
    const { installRowRules } = await import("../src/widgets/rowSheet");
    const { MediathekView } = await import("../src/MediathekView");
    const { ondemandQueue } = await import("../src/stores");
    installRowRules();
    const library = [ondemandTrack("1"), ondemandTrack("2"), ondemandTrack("3")];
    installBridge({ fetch_ondemand_library: () => library });
    render(<MediathekView tageston={null} effectiveHz={432} />);
    await settle();
    fireEvent.click(screen.getByText("Title 2"));
    ondemandQueue.addToQueue(library[2]);
    await settle();
    const [first, current, queued] = rows();
    const add = (row: Element) => row.querySelector("[title='Zur Warteschlange']")!;
    const surface = "rgba(20, 36, 24, 0.6)";

    expect(styleOf(first, "background-color")).toBe("rgba(0, 0, 0, 0)");
    expect(styleOf(first, "background-color", first)).toBe(surface);
    expect(styleOf(current, "background-color")).toBe(surface);
    expect(styleOf(first, "cursor")).toBe("pointer");
    expect(styleOf(first, "transition")).toBe("background 0.15s ease");
    expect([styleOf(add(first), "color"), styleOf(add(first), "opacity")]).toEqual([
      "rgb(122, 114, 104)",
      "0.5",
    ]);
    expect(styleOf(add(first), "opacity", add(first))).toBe("1");
    // Over the row but not over "+": the row lights up, "+" stays dim.
    expect(styleOf(add(first), "opacity", first.firstElementChild)).toBe("0.5");
    expect([styleOf(add(queued), "color"), styleOf(add(queued), "opacity")]).toEqual([
      "rgb(168, 212, 168)",
      "1",
    ]);
    fireEvent.input(screen.getByPlaceholderText("Suche..."), { target: { value: "Title 3" } });
    await settle();
    expect(styleOf(first, "display")).toBe("none");
    expect(styleOf(queued, "display")).toBe("block");
  });
});
