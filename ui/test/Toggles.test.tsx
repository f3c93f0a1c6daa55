import { fireEvent, getDefaultNormalizer, render, screen } from "@testing-library/preact";
import { SchumannToggle, StimmtonToggle } from "../src/Toggles";
import { installBridge, settle } from "./fakeBridge";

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
  it("starts at the pitch in force, shows later pitches and stops on the next click", async () => {
    const bridge = installBridge();
    const { rerender } = render(<StimmtonToggle effectiveHz={432} />);
    const exact = { normalizer: getDefaultNormalizer({ collapseWhitespace: false }) };
    expect(screen.getByText("Stimmton  A4", exact).style.whiteSpace).toBe("pre");
    expect(screen.getByText("—")).toBeTruthy();
    fireEvent.click(screen.getByText("Stimmton  A4", exact));
    await settle();
    expect(bridge.callsOf("start_stimmton")).toEqual([{ hz: 432 }]);
    expect(screen.getByText("432.0 Hz")).toBeTruthy();
    rerender(<StimmtonToggle effectiveHz={431.25} />);
    expect(screen.getByText("431.3 Hz")).toBeTruthy();
    expect(bridge.callsOf("start_stimmton")).toHaveLength(1);
    fireEvent.click(screen.getByText("Stimmton  A4", exact));
    await settle();
    expect(bridge.callsOf("stop_stimmton")).toEqual([{}]);
    expect(screen.getByText("—")).toBeTruthy();
  });
});
