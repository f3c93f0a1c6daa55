// What the page says when something fails, and what it leaves silent, in the real program
// against the loopback station: a library that cannot be loaded, a file that cannot be played,
// an entry added to a queue that has run out, and a start that replaces a playing track (the
// bar shows no time of the replaced one under the new one's name; a stop while it starts is no
// failure). Runs inside station.sh (see CMakeLists.txt).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { startApp } from "./lib/app.mjs";
import { answerFileDialog } from "./lib/dialogs.mjs";
import {
  addToQueue,
  failureText,
  LIBRARY_HZ,
  timeOf,
  TRANSPORT_TEXT,
  transportText,
} from "./lib/library.mjs";
import {
  clickText,
  pageText,
  recordedTexts,
  recordTexts,
  selectTab,
  waitForText,
  waitUntil,
} from "./lib/page.mjs";
import { mp3Sine, recordSink, rms, sine, soundServerRunning } from "./lib/sound.mjs";
import { serveLibrary, startStation } from "./lib/station.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

describe("failures shown, and silence kept", () => {
  let app;
  let station;
  let work;

  before(async () => {
    work = mkdtempSync(join(tmpdir(), "velutone-e2e-failures-"));
    app = await startApp();
  });
  after(async () => {
    await app?.close();
    await station?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  // Shows the library view afresh, so that it fetches the library again while none has loaded.
  const showLibrary = async () => {
    await selectTab(app, "Live Stream");
    await selectTab(app, "Mediathek");
  };
  // The station, started once a test needs it (the first one begins without).
  const stationUp = async () => {
    station ??= await startStation();
  };
  // A message with its measured times taken out ("after 1 ms" reads "after … ms").
  const timeless = (text) => text.replace(/\d+ ms\b/g, "… ms");
  const waitForFailure = () =>
    waitUntil(
      () => failureText(app),
      (text) => text !== null,
      { what: "a failure in the library list", timeoutMs: 40_000 },
    );

  test("a library that cannot be loaded shows why; the next visit loads it", async () => {
    const seen = {};
    // Nothing listens where the station should be.
    const down = await app.invoke("fetch_ondemand_library");
    assert.equal(down.ok, false);
    await showLibrary();
    seen.down = await waitForFailure();
    assert.equal(timeless(seen.down), timeless(`Fehler: ${down.error}`));
    assert.ok((await pageText(app)).includes("0 Titel · 428.7"));

    await stationUp();
    const errorPage = join(work, "error.html");
    writeFileSync(errorPage, "<html><body>Wartung</body></html>");
    for (const status of [500, 503]) {
      await station.control(`catalogue-page 1 ${status} ${errorPage} text/html`);
      const answer = await app.invoke("fetch_ondemand_library");
      assert.equal(answer.ok, false);
      await showLibrary();
      seen[status] = await waitForFailure();
      assert.equal(timeless(seen[status]), timeless(`Fehler: ${answer.error}`));
    }

    // The connection closes after the headers.
    await station.control("catalogue-hold 1");
    const from = station.lines.length;
    await showLibrary();
    await station.waitForLog("catalogue held page=1", { from });
    await station.control("catalogue-release close");
    seen.closed = await waitForFailure();
    assert.match(seen.closed, /^Fehler: \S/);
    console.log("library failures shown:", JSON.stringify(seen));
    await app.screenshot("failure-library-list");

    await serveLibrary(station, work, [
      {
        id: "da",
        title: "Wieder da",
        artist: "Quelle W",
        album: "",
        year: null,
        hz: LIBRARY_HZ,
        seconds: 2,
      },
    ]);
    await showLibrary();
    await waitForText(app, "1 Titel · 428.7");
    assert.equal(await failureText(app), null);
    assert.ok((await pageText(app)).includes("Wieder da"));
  });

  // A library track of a sine at the library's own pitch.
  const tone = (id, title, seconds) => ({
    id,
    title,
    artist: "Quelle E",
    album: "",
    year: null,
    hz: LIBRARY_HZ,
    seconds,
  });
  // Serves `tracks` as the library and loads the page anew (an empty queue) on the library view.
  const showTones = async (tracks) => {
    await serveLibrary(station, work, tracks);
    await app.driver.request("POST", app.driver.session("/refresh"), {});
    await app.waitForPage();
    await selectTab(app, "Mediathek");
    await waitForText(app, `${tracks.length} Titel · 428.7`);
  };

  test("'+' after the queue ran out starts nothing: the sink stays silent", async (t) => {
    if (!soundServerRunning()) return t.skip("no sound server");
    await stationUp();
    await showTones([tone("ende", "Letzter Ton", 3), tone("neu", "Neuer Ton", 3)]);
    await clickText(app, "Letzter Ton");
    await waitUntil(
      () => transportText(app),
      (text) => timeOf(text)?.[1] === 3,
      { what: "the track's time" },
    );
    await waitUntil(
      () => transportText(app),
      (text) => timeOf(text) === null,
      { what: "the end of the queue", timeoutMs: 20_000 },
    );
    await sleep(1000);

    const from = station.lines.length;
    const added = Date.now();
    await addToQueue(app, "Neuer Ton");
    await waitForText(app, "☰ 2");
    const heard = await recordSink(2.5, 48000, 0);
    const level = rms(heard);
    const opened = station.lines.slice(from).filter((line) => / download \S+ open/.test(line));
    console.log(
      `after '+' at +0 ms: sink rms ${level.toFixed(5)} over ${Date.now() - added} ms, ` +
        `downloads ${JSON.stringify(opened)}`,
    );
    assert.deepEqual(opened, [], "nothing was fetched");
    assert.ok(level < 0.001, `the sink stays silent (rms ${level})`);
    const bar = await transportText(app);
    assert.ok(bar.includes("Letzter Ton") && timeOf(bar) === null, bar);

    // The listener starts it.
    await clickText(app, "⏭");
    await station.waitForLog("download neu open", { from });
    await waitUntil(
      () => transportText(app),
      (text) => text?.includes("Neuer Ton") && timeOf(text)?.[0] >= 1,
      { what: "the added track playing" },
    );
    assert.ok(rms(await recordSink(0.5)) > 0.05, "the added track sounds once started");
    await clickText(app, "■");
  });

  // Waits until the transport bar names `title` with a time of at least `seconds`.
  const playedFor = (title, seconds) =>
    waitUntil(
      () => transportText(app),
      (text) => text?.includes(title) && timeOf(text)?.[0] >= seconds,
      { what: `${title} playing for ${seconds} s`, timeoutMs: 20_000 },
    );
  // The recorded bar texts that name `title` with a time.
  const timesUnder = async (title) =>
    (await recordedTexts(app)).filter((text) => text?.includes(title) && timeOf(text) !== null);

  test("a library track clicked while another plays shows no time while its download stalls; ■ shows no failure", async (t) => {
    if (!soundServerRunning()) return t.skip("no sound server");
    await stationUp();
    await showTones([tone("vorher", "Erster Ton", 30), tone("haengt", "Hängender Ton", 30)]);
    // One byte of the body, then not a byte more.
    await station.control("download haengt limit=1 after=stall");
    await clickText(app, "Erster Ton");
    await playedFor("Erster Ton", 3);

    await recordTexts(app, TRANSPORT_TEXT);
    const from = station.lines.length;
    await clickText(app, "Hängender Ton");
    await station.waitForLog("download haengt open", { from });
    await sleep(3000);
    const bar = await transportText(app);
    const shownTimes = await timesUnder("Hängender Ton");
    console.log(
      `[stalled start] bar ${JSON.stringify(bar)}, times shown under it ${shownTimes.length}`,
    );
    assert.ok(bar.includes("Hängender Ton") && timeOf(bar) === null, bar);
    assert.deepEqual(shownTimes, [], "no time shown under the stalled track");
    assert.ok(rms(await recordSink(0.5)) < 0.001, "the replaced track is silent");

    // "■" ends the start: that is no failure.
    await clickText(app, "■");
    await sleep(1500);
    const failures = (await recordedTexts(app)).filter((text) => text?.includes("Fehler: "));
    assert.deepEqual(failures, [], "no failure shown for the stopped start");
  });

  test("a lossy own file clicked to play shows the refusal in the transport bar", async () => {
    const folder = join(work, "verlustbehaftet");
    mkdirSync(folder);
    execFileSync(
      "ffmpeg",
      ["-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=2", join(folder, "c.mp3")],
      { stdio: "pipe" },
    );
    await selectTab(app, "Eigene Musik");
    await clickText(app, "Ordner");
    await answerFileDialog(app, "Musikordner wählen", folder);
    await waitForText(app, "c.mp3LOSSY");
    await clickText(app, "c.mp3");
    const refusal = "Fehler: Lossy format (mp3) not supported — please re-rip as FLAC or WAV";
    const shown = await waitUntil(
      () => failureText(app),
      (text) => text !== null,
      { what: "the refusal in the transport bar", timeoutMs: 30_000 },
    );
    assert.equal(shown, refusal);
    const bar = await transportText(app);
    assert.ok(bar.includes("c.mp3") && bar.includes(refusal) && timeOf(bar) === null, bar);
    await app.screenshot("failure-lossy-file");
  });

  test("an own mp3 clicked while a FLAC plays: no time under the mp3's name, the refusal, silence", async (t) => {
    if (!soundServerRunning()) return t.skip("no sound server");
    const folder = join(work, "gemischt");
    mkdirSync(folder);
    sine(join(folder, "y.flac"), 440, 15);
    mp3Sine(join(folder, "z.mp3"), 440, 5);
    await selectTab(app, "Eigene Musik");
    await clickText(app, "Ordner");
    await answerFileDialog(app, "Musikordner wählen", folder);
    await waitForText(app, "z.mp3LOSSY");
    await clickText(app, "y.flac");
    await playedFor("y.flac", 2);

    await recordTexts(app, TRANSPORT_TEXT);
    await clickText(app, "z.mp3");
    const refusal = "Fehler: Lossy format (mp3) not supported — please re-rip as FLAC or WAV";
    await waitUntil(
      () => failureText(app),
      (text) => text === refusal,
      { what: "the refusal in the transport bar", timeoutMs: 30_000 },
    );
    await sleep(1000);
    const bar = await transportText(app);
    const shownTimes = await timesUnder("z.mp3");
    console.log(
      `[mp3 over FLAC] bar ${JSON.stringify(bar)}, times shown under it ${JSON.stringify(shownTimes)}`,
    );
    assert.ok(bar.includes("z.mp3") && timeOf(bar) === null, bar);
    assert.deepEqual(shownTimes, [], "no time shown under the mp3's name");
    assert.ok(rms(await recordSink(0.5)) < 0.001, "the FLAC was stopped: silence");
  });
});
