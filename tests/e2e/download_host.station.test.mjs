// A library row whose download_url does not begin with "/" names another host once it stands
// after the station's origin: libcurl reads what comes before its "@" as user info. In the real
// program against the loopback station, with a second loopback server where such a row points:
// the library lists the row, a click on it opens no connection anywhere and shows the refusal in
// the transport bar, and a row on the station plays after it.
// Runs inside station.sh (see CMakeLists.txt).
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { startApp } from "./lib/app.mjs";
import { failureText, LIBRARY_HZ, timeOf, transportText } from "./lib/library.mjs";
import { clickText, selectTab, waitForText, waitUntil } from "./lib/page.mjs";
import { soundServerRunning } from "./lib/sound.mjs";
import { builtStationSettings, serveLibrary, startStation } from "./lib/station.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A TCP server on 127.0.0.2 that records every connection and closes it.
function startRecorder() {
  const connections = [];
  const server = createServer((socket) => {
    connections.push(socket.remoteAddress);
    socket.destroy();
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.2", () =>
      resolve({
        port: server.address().port,
        connections,
        close: () => new Promise((r) => server.close(r)),
      }),
    );
  });
}

describe("a download goes only to the station", () => {
  let station;
  let recorder;
  let work;

  before(async () => {
    work = mkdtempSync(join(tmpdir(), "velutone-e2e-download-host-"));
    station = await startStation();
    recorder = await startRecorder();
  });
  after(async () => {
    await recorder?.close();
    await station?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test("a row that names another host is refused before any connection", async (t) => {
    if (!soundServerRunning()) return t.skip("no sound server");
    const { host, port } = builtStationSettings();
    const origin = port === 443 ? `https://${host}` : `https://${host}:${port}`;
    const foreign = `@127.0.0.2:${recorder.port}/media/x.flac`;
    const row = (id, title, downloadUrl) => ({
      id,
      title,
      artist: "Quelle F",
      album: "",
      year: null,
      hz: LIBRARY_HZ,
      seconds: 3,
      downloadUrl,
    });
    await serveLibrary(station, work, [
      row("fremd", "Fremder Ton", foreign),
      row("hier", "Eigener Ton", undefined),
    ]);
    const app = await startApp();
    try {
      await selectTab(app, "Mediathek");
      await waitForText(app, "2 Titel · 428.7");
      const from = station.lines.length;
      await clickText(app, "Fremder Ton");
      const shown = await waitUntil(
        () => failureText(app),
        (text) => text !== null,
        { what: "the refusal in the transport bar", timeoutMs: 20_000 },
      );
      await sleep(1000); // a connection on its way would have arrived by now
      const url = `${origin}${foreign}`;
      const refusal = `Refused download URL "${url}": not a path on the station ${origin}`;
      console.log(`the bar reads ${JSON.stringify(await transportText(app))}`);
      assert.deepEqual(recorder.connections, [], "nothing connected to 127.0.0.2");
      assert.equal(shown, `Fehler: ${refusal}`);
      const bar = await transportText(app);
      assert.ok(bar.includes("Fremder Ton") && timeOf(bar) === null, bar);
      assert.ok(app.output().includes(`[OnDemand] Request: ${refusal}\n`), app.output());
      const opened = station.lines.slice(from).filter((line) => / open /.test(line));
      assert.deepEqual(opened, [], "nothing was fetched from the station either");
      await app.screenshot("download-host-refused");

      // A row on the station plays after it.
      await clickText(app, "Eigener Ton");
      await station.waitForLog("download hier open", { from });
      await waitUntil(
        () => transportText(app),
        (text) => text?.includes("Eigener Ton") && timeOf(text)?.[0] >= 1,
        { what: "the station's track playing" },
      );
      assert.equal(await failureText(app), null);
    } finally {
      await app.close();
    }
  });
});
