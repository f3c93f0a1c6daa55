import { fireEvent, render, screen } from "@testing-library/preact";
import { UpdateBanner } from "../src/UpdateBanner";
import { deferred, installBridge, settle } from "./fakeBridge";

const offer = { version: "1.2.0", currentVersion: "1.0.0", notes: "", pubDate: null, rid: 7 };
type OnEvent = (e: unknown) => void;

describe("UpdateBanner", () => {
  it.each([
    ["no update", () => null],
    ["a failed check", () => Promise.reject("network down")],
  ])("stays hidden and silent after %s", async (_name, check) => {
    const log = vi.spyOn(console, "error");
    installBridge({ "plugin:updater|check": check });
    const { container } = render(<UpdateBanner />);
    await settle();
    expect(container.innerHTML).toBe("");
    expect(log).not.toHaveBeenCalled();
  });

  it("offers the update and disappears on ✕", async () => {
    const bridge = installBridge({ "plugin:updater|check": () => offer });
    const { container } = render(<UpdateBanner />);
    await settle();
    expect(screen.getByText("Update 1.2.0 verfügbar")).toBeTruthy();
    fireEvent.click(screen.getByText("✕"));
    expect(container.innerHTML).toBe("");
    expect(bridge.callsOf("plugin:updater|check")).toHaveLength(1);
  });

  it("downloads, shows Neustart... on Finished and relaunches after the install", async () => {
    let onEvent: OnEvent = () => {};
    const installed = deferred();
    const bridge = installBridge({
      "plugin:updater|check": () => offer,
      "plugin:updater|download_and_install": (args) => {
        onEvent = args.onEvent as OnEvent;
        return installed.promise;
      },
      "plugin:process|restart": () => new Promise(() => {}),
    });
    render(<UpdateBanner />);
    await settle();
    fireEvent.click(screen.getByText("Aktualisieren"));
    await settle();
    expect(bridge.callsOf("plugin:updater|download_and_install")[0].rid).toBe(7);
    expect(screen.getByText("Wird heruntergeladen...")).toBeTruthy();
    expect(screen.queryByRole("button")).toBeNull();
    onEvent({ event: "Started", data: { contentLength: 1000 } });
    onEvent({ event: "Progress", data: { chunkLength: 500 } });
    await settle();
    expect(screen.getByText("Wird heruntergeladen...")).toBeTruthy();
    onEvent({ event: "Finished" });
    await settle();
    expect(screen.getByText("Neustart...")).toBeTruthy();
    expect(bridge.callsOf("plugin:process|restart")).toEqual([]);
    installed.resolve(null);
    await settle();
    expect(bridge.callsOf("plugin:process|restart")).toEqual([{}]);
    expect(screen.getByText("Neustart...")).toBeTruthy();
  });

  it.each<[string, string | null, () => unknown]>([
    ["the download", "signature mismatch", () => null],
    ["the relaunch", null, () => Promise.reject("restart refused")],
  ])("logs a failure of %s and offers the update again", async (_n, installError, restart) => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = installBridge({
      "plugin:updater|check": () => offer,
      "plugin:updater|download_and_install": (args) => {
        (args.onEvent as OnEvent)({ event: "Finished" });
        return installError ? Promise.reject(installError) : null;
      },
      "plugin:process|restart": restart,
    });
    render(<UpdateBanner />);
    await settle();
    fireEvent.click(screen.getByText("Aktualisieren"));
    await settle();
    expect(log).toHaveBeenCalledWith("Update failed:", installError ?? "restart refused");
    expect(screen.getByText("Update 1.2.0 verfügbar")).toBeTruthy();
    expect(screen.getByText("Aktualisieren")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toBe(
      `Fehler: ${installError ?? "restart refused"}`,
    );

    // The next click takes it away.
    bridge.handle("plugin:updater|download_and_install", () => new Promise(() => {}));
    fireEvent.click(screen.getByText("Aktualisieren"));
    await settle();
    expect(screen.getByText("Wird heruntergeladen...")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
