import { fireEvent, getDefaultNormalizer, render, screen } from "@testing-library/preact";
import { tabItems } from "../src/App";
import { installBridge, settle } from "./fakeBridge";
import { kammerton, localTrack, ondemandTrack } from "./fixtures";

const MODE = "orvenna-velutone-kammerton-mode";
const CUSTOM = "orvenna-velutone-kammerton-custom";
const exact = { normalizer: getDefaultNormalizer({ collapseWhitespace: false }) };

/** The pitch in force, read back through the tuning-tone start that it goes out with. */
async function pitchInForce(bridge: ReturnType<typeof installBridge>) {
  const before = bridge.callsOf("start_stimmton").length;
  fireEvent.click(screen.getByText("Stimmton  A4", exact));
  await settle();
  fireEvent.click(screen.getByText("Stimmton  A4", exact));
  await settle();
  return bridge.callsOf("start_stimmton")[before].hz;
}

/** The page's modules afresh, with their page-wide stores, as at a new load of the page. */
async function freshApp() {
  vi.resetModules();
  return (await import("../src/App")).App;
}

async function mount(handlers = {}) {
  const App = await freshApp();
  const bridge = installBridge(handlers);
  const view = render(<App />);
  await settle();
  return { bridge, view };
}

describe("App", () => {
  it("starts with the wordmark, the panel once the tone of the day is known, the tabs and the footer", async () => {
    let answer: (v: unknown) => void = () => {};
    installBridge({ get_tageston: () => new Promise((r) => (answer = r)) });
    const App = await freshApp();
    render(<App />);
    expect(screen.getByText("Orvenna")).toBeTruthy();
    expect(screen.getByText("Velutone")).toBeTruthy();
    expect(screen.queryByText(/^Tageston \d/)).toBeNull();
    answer({ hz: 431.2, cents_from_base: 13, date: "2026-03-14" });
    await settle();
    expect(screen.getByText("Tageston 14.03.2026")).toBeTruthy();
    expect(screen.getByText("431.2")).toBeTruthy();
    const tabs = tabItems.map((t) => screen.getByText(t.label));
    expect(tabs.map((t) => t.textContent)).toEqual(["Live Stream", "Mediathek", "Eigene Musik"]);
    expect(tabs[0].style.color).toBe("rgb(168, 212, 168)");
    expect(screen.getByText("Gestimmt nach dem Klang des Tages")).toBeTruthy();
    // The footer closes the window-high column: nothing lies beneath it.
    const footer = screen.getByText("The Orvenna Radio Network");
    expect(footer.nextElementSibling).toBeNull();
    expect(footer.parentElement!.style.height).toBe("100vh");
  });

  it("falls back to 428.7 Hz on today's UTC date when the tone of the day fails", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date("2026-07-31T23:30:00-02:00"));
    const { bridge } = await mount({ get_tageston: () => Promise.reject("no") });
    expect(screen.getByText("Tageston 01.08.2026")).toBeTruthy();
    expect(screen.getByText("428.7")).toBeTruthy();
    expect(await pitchInForce(bridge)).toBe(428.7);
  });

  it.each([
    ["440.5", 440.5],
    ["0", 432],
    ["", 432],
    ["abc", 432],
    ["441Hz", 441],
    ["-12", 432],
    ["380", 432],
    ["460.5", 432],
    ["400", 400],
  ])("reads a stored custom pitch %j as %d", async (text, hz) => {
    localStorage.setItem(MODE, "custom");
    localStorage.setItem(CUSTOM, text);
    const { bridge } = await mount();
    expect(await pitchInForce(bridge)).toBe(hz);
    expect(
      (screen.getByRole("textbox", { name: "Eigener Wert in Hz" }) as HTMLInputElement).value,
    ).toBe(String(hz));
  });

  it("switches modes at once and stores each choice", async () => {
    localStorage.setItem(MODE, "432");
    const { bridge } = await mount();
    expect(await pitchInForce(bridge)).toBe(432);
    expect(screen.getByText("432.0 Hz")).toBeTruthy();
    fireEvent.click(screen.getByText("Tageston"));
    expect(localStorage.getItem(MODE)).toBe("tageston");
    expect(await pitchInForce(bridge)).toBe(431.2);
    expect(screen.queryByText("432.0 Hz")).toBeNull();
    fireEvent.click(screen.getByText("Eigener Wert"));
    expect(localStorage.getItem(MODE)).toBe("custom");
    expect(
      (screen.getByRole("textbox", { name: "Eigener Wert in Hz" }) as HTMLInputElement).value,
    ).toBe("432");
  });

  it("takes every edit of the custom field, and a cleared field means 432", async () => {
    localStorage.setItem(MODE, "custom");
    const { bridge } = await mount();
    const field = screen.getByRole("textbox", { name: "Eigener Wert in Hz" }) as HTMLInputElement;
    expect([field.step, field.min, field.max]).toEqual(["0.1", "400", "460"]);
    fireEvent.input(field, { target: { value: "440.5" } });
    expect(localStorage.getItem(CUSTOM)).toBe("440.5");
    expect(await pitchInForce(bridge)).toBe(440.5);
    fireEvent.input(field, { target: { value: "" } });
    expect(localStorage.getItem(CUSTOM)).toBe("432");
    expect(await pitchInForce(bridge)).toBe(432);
    fireEvent.blur(field);
    expect(field.value).toBe("432");
  });

  it.each([
    // typed after clearing, the pitch it gives, the text once the field loses focus
    ["441", 441, "441"],
    ["0", 432, "432"],
    ["4", 432, "4"],
  ])(
    "keeps what is typed into the cleared field: %j gives %d and reads %j after blur",
    async (typed, hz, left) => {
      localStorage.setItem(MODE, "custom");
      localStorage.setItem(CUSTOM, "445");
      const { bridge } = await mount();
      const field = screen.getByRole("textbox", { name: "Eigener Wert in Hz" }) as HTMLInputElement;
      field.focus();
      fireEvent.input(field, { target: { value: "" } });
      expect(field.value).toBe("");
      // One key at a time, each added to what the field holds.
      for (const key of typed) fireEvent.input(field, { target: { value: field.value + key } });
      expect(field.value).toBe(typed);
      expect(await pitchInForce(bridge)).toBe(hz);
      fireEvent.blur(field);
      expect(field.value).toBe(left);
      expect(localStorage.getItem(CUSTOM)).toBe(String(hz));
    },
  );

  it("takes a typed pitch only within 400 to 460 and marks the field while it is not taken", async () => {
    localStorage.setItem(MODE, "custom");
    localStorage.setItem(CUSTOM, "445");
    const { bridge } = await mount();
    const field = screen.getByRole("textbox", { name: "Eigener Wert in Hz" }) as HTMLInputElement;
    const normal = field.style.color;
    for (const [typed, hz, taken] of [
      ["4", 445, false],
      ["44", 445, false],
      ["440", 440, true],
      ["460.1", 440, false],
      ["-3", 440, false],
      ["400", 400, true],
    ] as const) {
      fireEvent.input(field, { target: { value: typed } });
      expect(field.value).toBe(typed);
      expect(field.getAttribute("aria-invalid")).toBe(String(!taken));
      expect(field.style.color === normal).toBe(taken);
      expect(localStorage.getItem(CUSTOM)).toBe(String(hz));
      expect(await pitchInForce(bridge)).toBe(hz);
    }
    fireEvent.input(field, { target: { value: "4" } });
    fireEvent.input(field, { target: { value: "" } });
    expect([field.value, field.getAttribute("aria-invalid")]).toEqual(["", "false"]);
    expect(await pitchInForce(bridge)).toBe(432);
  });

  it.each([
    // typed into the cleared field, the pitch it gives, whether it is marked, the text after blur
    ["440,5", 440.5, false, "440,5"],
    ["abc", 432, true, "abc"],
    ["4,4,0", 432, true, "4,4,0"],
  ])(
    "reads a comma as the decimal sign and marks text it cannot read: %j gives %d",
    async (typed, hz, marked, left) => {
      localStorage.setItem(MODE, "custom");
      localStorage.setItem(CUSTOM, "445");
      const { bridge } = await mount();
      const field = screen.getByRole("textbox", { name: "Eigener Wert in Hz" }) as HTMLInputElement;
      const normal = field.style.color;
      field.focus();
      fireEvent.input(field, { target: { value: "" } });
      for (const key of typed) fireEvent.input(field, { target: { value: field.value + key } });
      expect(await pitchInForce(bridge)).toBe(hz);
      expect(localStorage.getItem(CUSTOM)).toBe(String(hz));
      expect(field.getAttribute("aria-invalid")).toBe(String(marked));
      expect(field.style.color === normal).toBe(!marked);
      fireEvent.blur(field);
      expect(field.value).toBe(left);
      expect(field.getAttribute("aria-invalid")).toBe(String(marked));
    },
  );

  it("renders every view and lets each queue be cleared when stored records are broken", async () => {
    const ONDEMAND = "orvenna-velutone-ondemand-queue";
    const LOCAL = "orvenna-velutone-local-queue";
    localStorage.setItem(
      ONDEMAND,
      JSON.stringify({
        tracks: [null, ondemandTrack("1"), { title: "no id" }, ondemandTrack("2"), { track_id: 7 }],
        currentIndex: 3,
      }),
    );
    localStorage.setItem(
      LOCAL,
      JSON.stringify({
        tracks: [
          localTrack("a.flac", { kammerton: { confidence: 1 } as never }),
          42,
          localTrack("b.flac"),
          localTrack("c.flac", { kammerton: kammerton(435) }),
        ],
        currentIndex: 0,
      }),
    );
    localStorage.setItem(
      "orvenna-velutone-analysis-cache",
      JSON.stringify({ "/music/b.flac": { kammerton_hz: "440" }, "/music/c.flac": kammerton(430) }),
    );
    vi.resetModules();
    const page = await import("../src/App");
    const bridge = installBridge();
    render(<page.App />);
    await settle();

    fireEvent.click(screen.getByText("Mediathek"));
    await settle();
    fireEvent.click(screen.getByText("☰ 2"));
    // The current entry keeps its place among the records that are left.
    expect(screen.getAllByText("Title 2")).toHaveLength(2);
    fireEvent.click(screen.getByText("Warteschlange leeren"));
    expect(localStorage.getItem(ONDEMAND)).toBe('{"tracks":[],"currentIndex":-1}');

    fireEvent.click(screen.getByText("Eigene Musik"));
    await settle();
    // The file with a broken analysis stays queued and current, as not analysed.
    fireEvent.click(screen.getByText("☰ 3"));
    expect(screen.getAllByText("a.flac")).toHaveLength(2);
    expect(screen.getAllByText("Nicht analysiert")).toHaveLength(2);
    fireEvent.click(screen.getByText("b.flac"));
    await settle();
    fireEvent.click(screen.getByText("⏮"));
    await settle();
    expect(bridge.callsOf("play_local_track")).toEqual([
      { path: "/music/b.flac", sourceHz: null, targetHz: 431.2 },
      { path: "/music/a.flac", sourceHz: null, targetHz: 431.2 },
    ]);
    expect(screen.getByText("435.0 Hz → 431.2 Hz")).toBeTruthy();
    expect(JSON.parse(localStorage.getItem(LOCAL)!).tracks[0]).toEqual(localTrack("a.flac"));
    fireEvent.click(screen.getByText("Warteschlange leeren"));
    expect(localStorage.getItem(LOCAL)).toBe('{"tracks":[],"currentIndex":-1}');
    fireEvent.click(screen.getByText("Live Stream"));
    expect(screen.getByText("Bereit")).toBeTruthy();
  });

  it("treats an unknown stored mode as the custom pitch, showing 432.0 Hz and no lit mode", async () => {
    localStorage.setItem(MODE, "weird");
    localStorage.setItem(CUSTOM, "445");
    const { bridge } = await mount();
    expect(screen.getByText("432.0 Hz")).toBeTruthy();
    for (const label of ["Tageston", "432 Hz", "Eigener Wert"]) {
      expect(screen.getByText(label).style.color).toBe("rgb(122, 114, 104)");
    }
    expect(await pitchInForce(bridge)).toBe(445);
  });

  it("uses the defaults when storage cannot be read", async () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    const { bridge } = await mount();
    expect(screen.getByText("Tageston").style.color).toBe("rgb(176, 168, 152)");
    expect(await pitchInForce(bridge)).toBe(431.2);
  });

  it("mounts one view at a time and shows the playing stream again after a tab switch", async () => {
    const { bridge } = await mount({
      get_now_playing: () => ({ artist: "Ostwind", title: "Abendrot" }),
    });
    fireEvent.click(screen.getByRole("button", { name: "▶" }));
    await settle();
    expect(screen.getByText("Verbunden")).toBeTruthy();
    fireEvent.click(screen.getByText("Mediathek"));
    await settle();
    expect(screen.queryByText("Verbunden")).toBeNull();
    expect(screen.getByPlaceholderText("Suche...")).toBeTruthy();
    expect(bridge.listenerCount("now-playing")).toBe(0);
    fireEvent.click(screen.getByText("Eigene Musik"));
    expect(screen.getByText("Ordner")).toBeTruthy();
    fireEvent.click(screen.getByText("Live Stream"));
    await settle();
    expect(screen.getByText("Verbunden")).toBeTruthy();
    expect(screen.getByRole("button", { name: "❚❚" })).toBeTruthy();
    expect(screen.getByText("Abendrot")).toBeTruthy();
    expect(bridge.callsOf("stop_stream")).toEqual([]);
    expect(bridge.callsOf("play_stream")).toHaveLength(1);
  });
});
