import { fireEvent, getDefaultNormalizer, render, screen } from "@testing-library/preact";
import { SchumannToggle } from "../src/Toggles";
import { deferred, installBridge, settle } from "./fakeBridge";

const KEY = "orvenna-velutone-schumann";

describe("SchumannToggle", () => {
  it.each([
    ["a fresh start", [true], 1],
    ["a reload in a running application", [false, true], 2],
  ])("re-applies a stored on after %s", async (_n, answers, calls) => {
    localStorage.setItem(KEY, "on");
    const queue = [...answers];
    const bridge = installBridge({ toggle_schumann: () => queue.shift() });
    render(<SchumannToggle />);
    await settle();
    expect(bridge.callsOf("toggle_schumann")).toHaveLength(calls);
    expect(screen.getByText("7.83 Hz")).toBeTruthy();
    expect(localStorage.getItem(KEY)).toBe("on");
  });

  it.each([[null], ["off"], ["ON"], ['"on"']])("treats stored %j as off", async (text) => {
    if (text !== null) localStorage.setItem(KEY, text);
    const bridge = installBridge();
    render(<SchumannToggle />);
    await settle();
    expect(bridge.callsOf("toggle_schumann")).toEqual([]);
    expect(screen.getByText("—")).toBeTruthy();
  });

  it("switches on a click, stores it, takes only positive rates and polls every 2 s while on", async () => {
    let rate = 0;
    let switchOn = true;
    const bridge = installBridge({
      toggle_schumann: () => switchOn,
      get_schumann_hz: () => rate,
    });
    vi.useFakeTimers();
    render(<SchumannToggle />);
    fireEvent.click(screen.getByText("Schumann Generator"));
    await settle();
    expect(localStorage.getItem(KEY)).toBe("on");
    expect(bridge.callsOf("get_schumann_hz")).toHaveLength(1);
    expect(screen.getByText("7.83 Hz")).toBeTruthy();

    rate = 7.912;
    // The poll timer starts with the next frame after the click's answer.
    await vi.advanceTimersByTimeAsync(1900);
    await settle();
    expect(bridge.callsOf("get_schumann_hz")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(200);
    await settle();
    expect(bridge.callsOf("get_schumann_hz")).toHaveLength(2);
    expect(screen.getByText("7.91 Hz")).toBeTruthy();

    switchOn = false;
    fireEvent.click(screen.getByText("Schumann Generator"));
    await settle();
    expect(localStorage.getItem(KEY)).toBe("off");
    expect(screen.getByText("—")).toBeTruthy();
    const polls = bridge.callsOf("get_schumann_hz").length;
    await vi.advanceTimersByTimeAsync(6000);
    expect(bridge.callsOf("get_schumann_hz")).toHaveLength(polls);
  });
});

describe("StimmtonToggle", () => {
  const exact = { normalizer: getDefaultNormalizer({ collapseWhitespace: false }) };
  const row = () => screen.getByText("Stimmton  A4", exact);
  /** The row's value, "—" while off. */
  const value = () => row().nextElementSibling!.textContent;
  /** The toggle and the command module afresh, with the page-wide store. */
  async function fresh() {
    vi.resetModules();
    const { StimmtonToggle } = await import("../src/Toggles");
    const api = await import("../src/api");
    return { StimmtonToggle, api };
  }

  it("starts at the pitch in force, follows a new pitch while on and stops on the next click", async () => {
    const { StimmtonToggle } = await fresh();
    const restart = deferred();
    const bridge = installBridge();
    const { rerender } = render(<StimmtonToggle effectiveHz={432} />);
    expect(row().style.whiteSpace).toBe("pre");
    expect(value()).toBe("—");
    fireEvent.click(row());
    await settle();
    expect(bridge.callsOf("start_stimmton")).toEqual([{ hz: 432 }]);
    expect(value()).toBe("432.0 Hz");

    bridge.handle("start_stimmton", () => restart.promise);
    rerender(<StimmtonToggle effectiveHz={431.25} />);
    await settle();
    expect(bridge.callsOf("start_stimmton")).toEqual([{ hz: 432 }, { hz: 431.25 }]);
    expect(value()).toBe("432.0 Hz"); // until the tone at the new pitch sounds
    restart.resolve(null);
    await settle();
    expect(value()).toBe("431.3 Hz");

    fireEvent.click(row());
    await settle();
    expect(bridge.callsOf("stop_stimmton")).toEqual([{}]);
    expect(value()).toBe("—");
    rerender(<StimmtonToggle effectiveHz={440} />);
    await settle();
    expect(bridge.callsOf("start_stimmton")).toHaveLength(2);
  });

  it("lets the last of quick pitch changes sound and never shows one that did not", async () => {
    const { StimmtonToggle } = await fresh();
    const bridge = installBridge();
    const { rerender } = render(<StimmtonToggle effectiveHz={432} />);
    fireEvent.click(row());
    await settle();
    const answers = [deferred(), deferred()];
    const [first, second] = answers;
    bridge.handle("start_stimmton", () => answers.shift()!.promise);
    rerender(<StimmtonToggle effectiveHz={440} />);
    rerender(<StimmtonToggle effectiveHz={440.5} />);
    await settle();
    expect(bridge.callsOf("start_stimmton").map((a) => a.hz)).toEqual([432, 440, 440.5]);
    second.resolve(null);
    await settle();
    expect(value()).toBe("440.5 Hz");
    // The program refuses the overtaken start; its answer, coming last, changes nothing.
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    first.reject("overtaken by a later start");
    await settle();
    expect(value()).toBe("440.5 Hz");
    expect(log).not.toHaveBeenCalled();
  });

  it("starts again on a second click while the first start is under way", async () => {
    const { StimmtonToggle } = await fresh();
    const answers = [deferred(), deferred()];
    const [first, second] = answers;
    const bridge = installBridge({ start_stimmton: () => answers.shift()!.promise });
    render(<StimmtonToggle effectiveHz={432} />);
    fireEvent.click(row());
    fireEvent.click(row());
    await settle();
    expect(bridge.callsOf("start_stimmton")).toEqual([{ hz: 432 }, { hz: 432 }]);
    expect(bridge.callsOf("stop_stimmton")).toEqual([]);
    first.reject("overtaken by a later start");
    second.resolve(null);
    await settle();
    expect(value()).toBe("432.0 Hz");
  });

  it("shows off when the pitch's new start fails", async () => {
    const { StimmtonToggle } = await fresh();
    const bridge = installBridge();
    const { rerender } = render(<StimmtonToggle effectiveHz={432} />);
    fireEvent.click(row());
    await settle();
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.handle("start_stimmton", () => Promise.reject("Failed to spawn audio thread: x"));
    rerender(<StimmtonToggle effectiveHz={440} />);
    await settle();
    expect(value()).toBe("—");
    expect(log).toHaveBeenCalledWith("Failed to spawn audio thread: x");
  });

  it.each([
    ["the live stream", "play_stream", {}],
    ["a library track", "play_ondemand_track", { url: "/t", targetHz: 432 }],
    ["a local file", "play_local_track", { path: "/a.flac", sourceHz: 440, targetHz: 432 }],
  ] as const)(
    "shows off once %s starts; the next click starts the tone",
    async (_n, name, args) => {
      const { StimmtonToggle, api } = await fresh();
      const bridge = installBridge();
      render(<StimmtonToggle effectiveHz={432} />);
      fireEvent.click(row());
      await settle();
      expect(value()).toBe("432.0 Hz");
      void api.call(name, args as never);
      await settle();
      expect(value()).toBe("—");
      fireEvent.click(row());
      await settle();
      expect(bridge.callsOf("stop_stimmton")).toEqual([]);
      expect(bridge.callsOf("start_stimmton")).toHaveLength(2);
      expect(value()).toBe("432.0 Hz");
    },
  );
});
