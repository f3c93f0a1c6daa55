import { fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { deferred, installBridge, settle } from "./fakeBridge";

/** The view and the command module afresh, with the page-wide store, as at a new page load. */
async function fresh() {
  vi.resetModules();
  const { StreamView } = await import("../src/StreamView");
  const api = await import("../src/api");
  return { StreamView, api };
}

const flush = settle;
const button = () => screen.getByRole("button");
const song = (title: string) => ({ artist: `Artist of ${title}`, title });

describe("StreamView", () => {
  it("starts idle, connects, plays with the current song and stops back to idle", async () => {
    const { StreamView } = await fresh();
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
    ["an error object", new Error("Stream returned 503"), "Fehler: Stream returned 503"],
  ])("shows a failed start with %s", async (_name, failure, text) => {
    const { StreamView } = await fresh();
    installBridge({
      play_stream: () => Promise.reject(failure),
    });
    render(<StreamView />);
    fireEvent.click(button());
    await flush();
    expect(screen.getByText(text)).toBeTruthy();
    expect(button().textContent).toBe("▶");
  });

  it("shows Bereit, no failure, for its only start ended by a start the page did not send", async () => {
    const { StreamView } = await fresh();
    installBridge({ play_stream: () => Promise.reject("Stream stopped during buffering") });
    render(<StreamView />);
    fireEvent.click(button());
    await flush();
    expect(screen.getByText("Bereit")).toBeTruthy();
    expect(button().textContent).toBe("▶");
  });

  it("goes back to idle when the stop fails and logs the error", async () => {
    const { StreamView } = await fresh();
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
    const { StreamView } = await fresh();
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

  it.each([
    ["the later start plays, then the earlier answers", "second", null, "Verbunden", "❚❚"],
    ["the earlier start answers while the later connects", "first", null, "Verbinde...", "▶"],
    [
      "the earlier start fails otherwise while the later connects",
      "first",
      "Initial buffering timeout",
      "Verbinde...",
      "▶",
    ],
    [
      "the later start fails, then the earlier answers",
      "second",
      "Initial buffering timeout",
      "Fehler: Initial buffering timeout",
      "▶",
    ],
  ])(
    "of overlapping starts shows the latest one's outcome only: %s",
    async (_n, settlesFirst, failure, status, symbol) => {
      const { StreamView } = await fresh();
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
      // The back end answers the start that the later one overtook with its own text.
      const later = () => (failure === null ? second.resolve(null) : second.reject(failure));
      const earlier = () =>
        failure === null || settlesFirst === "second"
          ? first.reject("Stream stopped during buffering")
          : first.reject(failure);
      for (const settle of settlesFirst === "second" ? [later, earlier] : [earlier]) {
        settle();
        await flush();
      }
      expect(screen.getByText(status)).toBeTruthy();
      expect(button().textContent).toBe(symbol);
      expect(screen.queryByText("Fehler: Stream stopped during buffering")).toBeNull();
    },
  );

  it("ends the subscription at unmount, also when it was not set up yet", async () => {
    const { StreamView } = await fresh();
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
  it("leaves Verbunden when the stream ends by itself, with the reason, and starts again on ▶", async () => {
    const { StreamView } = await fresh();
    const bridge = installBridge({ get_now_playing: () => song("Jetzt") });
    bridge.handle("play_stream", () => {
      bridge.emit("stream-state", { state: "playing", message: null });
      return null;
    });
    render(<StreamView />);
    fireEvent.click(button());
    await flush();
    expect(screen.getByText("Verbunden")).toBeTruthy();
    bridge.emit("stream-state", { state: "ended", message: "Stream ended" });
    await flush();
    expect(screen.getByText("Fehler: Stream ended")).toBeTruthy();
    expect(button().textContent).toBe("▶");
    expect(screen.getByText("Fertig gestimmt vom Server")).toBeTruthy();
    fireEvent.click(button());
    await flush();
    expect(bridge.callsOf("play_stream")).toHaveLength(2);
    expect(bridge.callsOf("stop_stream")).toEqual([]);
    expect(screen.getByText("Verbunden")).toBeTruthy();
  });

  it("tells an old stream's end from the new one's while connecting", async () => {
    const { StreamView } = await fresh();
    const starts = [deferred(), deferred()];
    const bridge = installBridge({ play_stream: () => starts.shift()!.promise });
    render(<StreamView />);
    await waitFor(() => expect(bridge.listenerCount("stream-state")).toBe(1));
    // An end from before this start's stream began is not this stream's.
    const first = starts[0];
    fireEvent.click(button());
    await flush();
    bridge.emit("stream-state", { state: "ended", message: "Timeout" });
    bridge.emit("stream-state", { state: "playing", message: null });
    first.resolve(null);
    await flush();
    expect(screen.getByText("Verbunden")).toBeTruthy();
    // A stream that could not be decoded ends before its start's answer arrives.
    bridge.emit("stream-state", { state: "ended", message: "Stream ended" });
    await flush();
    const second = starts[0];
    fireEvent.click(button());
    await flush();
    bridge.emit("stream-state", { state: "playing", message: null });
    bridge.emit("stream-state", { state: "ended", message: "Decode error: bad packet" });
    second.resolve(null);
    await flush();
    expect(screen.getByText("Fehler: Decode error: bad packet")).toBeTruthy();
    expect(button().textContent).toBe("▶");
  });

  it.each([
    ["the tuning tone", "start_stimmton", { hz: 432 }],
    ["a library track", "play_ondemand_track", { url: "/t", targetHz: null }],
    ["a local file", "play_local_track", { path: "/a.flac", sourceHz: null, targetHz: 440 }],
  ] as const)("shows Bereit once %s starts, also over a late answer", async (_n, name, args) => {
    const { StreamView, api } = await fresh();
    const start = deferred();
    installBridge({ play_stream: () => start.promise });
    render(<StreamView />);
    fireEvent.click(button());
    await flush();
    void api.call(name, args as never);
    await flush();
    expect(screen.getByText("Bereit")).toBeTruthy();
    start.resolve(null);
    await flush();
    expect(screen.getByText("Bereit")).toBeTruthy();
    expect(button().textContent).toBe("▶");
  });

  it("keeps playing when the tone is refused for a missing pitch", async () => {
    const { StreamView, api } = await fresh();
    installBridge({ start_stimmton: () => Promise.reject("missing hz") });
    render(<StreamView />);
    fireEvent.click(button());
    await flush();
    await api.call("start_stimmton", { hz: null }).catch(() => {});
    await flush();
    expect(screen.getByText("Verbunden")).toBeTruthy();
  });

  it("shows the stream that plays when shown again, with the song on air", async () => {
    const { StreamView } = await fresh();
    const bridge = installBridge({ get_now_playing: () => song("Jetzt") });
    const first = render(<StreamView />);
    fireEvent.click(button());
    await flush();
    first.unmount();
    bridge.handle("get_now_playing", () => song("Später"));
    render(<StreamView />);
    await flush();
    expect(screen.getByText("Verbunden")).toBeTruthy();
    expect(button().textContent).toBe("❚❚");
    expect(screen.getByText("Später")).toBeTruthy();
    fireEvent.click(button());
    await flush();
    expect(bridge.callsOf("stop_stream")).toEqual([{}]);
    expect(bridge.callsOf("play_stream")).toHaveLength(1);
    expect(screen.getByText("Bereit")).toBeTruthy();
  });
});
