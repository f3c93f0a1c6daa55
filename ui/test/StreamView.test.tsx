import { fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { StreamView } from "../src/StreamView";
import { deferred, installBridge, settle } from "./fakeBridge";

const flush = settle;
const button = () => screen.getByRole("button");
const song = (title: string) => ({ artist: `Artist of ${title}`, title });

describe("StreamView", () => {
  it("starts idle, connects, plays with the current song and stops back to idle", async () => {
    const start = deferred();
    const bridge = installBridge({
      play_stream: () => start.promise,
      get_now_playing: () => song("Jetzt"),
    });
    render(<StreamView />);
    expect(screen.getByText("Bereit")).toBeTruthy();
    expect(button().textContent).toBe("▶");
    expect(screen.getByText("Fertig gestimmt vom Server")).toBeTruthy();

    fireEvent.click(button());
    await flush();
    expect(screen.getByText("Verbinde...")).toBeTruthy();
    expect(button().textContent).toBe("▶");

    start.resolve(null);
    await flush();
    expect(screen.getByText("Verbunden")).toBeTruthy();
    expect(button().textContent).toBe("❚❚");
    expect(screen.getByText("Jetzt")).toBeTruthy();
    expect(screen.getByText("Artist of Jetzt")).toBeTruthy();

    fireEvent.click(button());
    await flush();
    expect(bridge.callsOf("stop_stream")).toEqual([{}]);
    expect(screen.getByText("Bereit")).toBeTruthy();
    expect(screen.queryByText("Jetzt")).toBeNull();
    expect(screen.getByText("Fertig gestimmt vom Server")).toBeTruthy();
  });

  it.each([
    ["a command message", "Initial buffering timeout", "Fehler: Initial buffering timeout"],
    [
      "an error object",
      new Error("Stream stopped during buffering"),
      "Fehler: Stream stopped during buffering",
    ],
  ])("shows a failed start with %s", async (_name, failure, text) => {
    installBridge({
      play_stream: () => Promise.reject(failure),
    });
    render(<StreamView />);
    fireEvent.click(button());
    await flush();
    expect(screen.getByText(text)).toBeTruthy();
    expect(button().textContent).toBe("▶");
  });

  it("goes back to idle when the stop fails and logs the error", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    installBridge({ stop_stream: () => Promise.reject("kaputt") });
    render(<StreamView />);
    fireEvent.click(button());
    await flush();
    fireEvent.click(button());
    await flush();
    expect(log).toHaveBeenCalledWith("kaputt");
    expect(screen.getByText("Bereit")).toBeTruthy();
  });

  it("stores events while connecting and shows them once playing; null keeps the event's song", async () => {
    const start = deferred();
    const bridge = installBridge({ play_stream: () => start.promise, get_now_playing: () => null });
    render(<StreamView />);
    await waitFor(() => expect(bridge.listenerCount("now-playing")).toBe(1));
    bridge.emit("now-playing", song("Früher"));
    await flush();
    expect(screen.queryByText("Früher")).toBeNull();
    fireEvent.click(button());
    await flush();
    bridge.emit("now-playing", song("Während"));
    start.resolve(null);
    await flush();
    expect(screen.getByText("Während")).toBeTruthy();
    bridge.emit("now-playing", song("Danach"));
    await flush();
    expect(screen.getByText("Danach")).toBeTruthy();
  });

  it("applies overlapping starts in the order their answers arrive", async () => {
    const first = deferred();
    const second = deferred();
    const answers = [first, second];
    const bridge = installBridge({ play_stream: () => answers.shift()!.promise });
    render(<StreamView />);
    fireEvent.click(button());
    await flush();
    fireEvent.click(button());
    await flush();
    expect(bridge.callsOf("play_stream")).toHaveLength(2);
    second.resolve(null);
    await flush();
    expect(screen.getByText("Verbunden")).toBeTruthy();
    first.reject("Stream stopped during buffering");
    await flush();
    expect(screen.getByText("Fehler: Stream stopped during buffering")).toBeTruthy();
  });

  it("ends the subscription at unmount, also when it was not set up yet", async () => {
    const bridge = installBridge();
    const first = render(<StreamView />);
    await waitFor(() => expect(bridge.listenerCount("now-playing")).toBe(1));
    first.unmount();
    await flush();
    expect(bridge.listenerCount("now-playing")).toBe(0);

    const early = render(<StreamView />);
    early.unmount();
    await waitFor(() => expect(bridge.callsOf("plugin:event|unlisten")).toHaveLength(2));
    expect(bridge.listenerCount("now-playing")).toBe(0);
  });
});
