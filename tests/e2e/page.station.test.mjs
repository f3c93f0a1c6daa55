// The page's three views in the real program against the loopback station: what the user clicks
// is heard at the test sink, at the pitch the page asked for (the live stream is never retuned).
// Runs inside station.sh (see CMakeLists.txt).
import assert from "node:assert/strict";
import { execFile, execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { after, before, describe, test } from "node:test";
import { startApp } from "./lib/app.mjs";
import { answerFileDialog } from "./lib/dialogs.mjs";
import { clickText, pageText, selectTab, waitForText, waitUntil } from "./lib/page.mjs";
import { peakHz, recordSink, rms, sine, soundServerRunning } from "./lib/sound.mjs";
import { chooseOwnPitch } from "./lib/layout.mjs";
import {
  addToQueue,
  assertRetunedAway,
  LIBRARY_HZ,
  RETUNE_HZ,
  timeOf,
  transportText,
} from "./lib/library.mjs";
import { serveLibrary, startStation } from "./lib/station.mjs";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");

describe("against the loopback station", () => {
  let app;
  let station;
  let work;
  // The pitch in force, chosen through the page: far from the pitches the tracks and files have.
  const hz = RETUNE_HZ;

  before(async () => {
    work = mkdtempSync(join(tmpdir(), "velutone-e2e-media-"));
    // The station's live audio: music whose strongest component is a pedal tone on 220 Hz.
    const audio = join(work, "live");
    const made = promisify(execFile)(join(repo, "tests/fixtures/station/make-audio.sh"), [audio]);
    app = await startApp();
    await made;
    station = await startStation({ audio: [`vorbis=${join(audio, "vorbis.ogg")}:32`] });
    await app.driver.setTimeouts({ script: 60_000 });
    assertRetunedAway(hz, [LIBRARY_HZ, 2 * LIBRARY_HZ, 440]);
    await waitForText(app, "Eigener Wert");
    await chooseOwnPitch(app, String(hz), hz);
  });
  after(async () => {
    await app?.close();
    await station?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test("▶ plays the live stream unchanged and shows the song on air", async (t) => {
    if (!soundServerRunning()) return t.skip("no sound server");
    await waitForText(app, "Bereit▶");
    await clickText(app, "▶");
    await waitForText(app, "Verbunden❚❚", { timeoutMs: 20_000 });
    const opened = station.lines[await station.waitForLog(" open app=")];
    assert.match(opened, /auth=ok/);
    const stream = /stream #\d+/.exec(opened)[0];
    // The song on air when the stream started, then the next one as the feed announces it.
    await waitForText(app, "MorgenlichtAurelia Stein");
    const sound = await recordSink(1);
    assert.ok(rms(sound) > 0.02, "the stream is audible");
    assert.ok(Math.abs(peakHz(sound, 200, 240) - 220) < 1, "the stream is not retuned");
    await station.control("song Ostwind Trio|Abendrot");
    await waitForText(app, "AbendrotOstwind Trio");
    await app.screenshot("station-stream");

    await clickText(app, "❚❚");
    await waitForText(app, "Bereit▶Fertig gestimmt vom Server");
    assert.ok(!(await pageText(app)).includes("Abendrot"), "the song goes with the stream");
    await station.waitForLog(`${stream} closed`);
  });

  test("the library lists the station's tracks, plays one retuned and goes on to the next by itself", async (t) => {
    if (!soundServerRunning()) return t.skip("no sound server");
    // Two short tracks: the first at the library's pitch, the second an octave above it.
    const tracks = [
      {
        id: "eins",
        title: "Erster Ton",
        artist: "Quelle A",
        album: "Probe",
        year: "2024",
        hz: LIBRARY_HZ,
        seconds: 4,
      },
      {
        id: "zwei",
        title: "Zweiter Ton",
        artist: "Quelle B",
        album: "",
        year: null,
        hz: 2 * LIBRARY_HZ,
        seconds: 4,
      },
    ];
    await serveLibrary(station, work, tracks);

    await selectTab(app, "Mediathek");
    await waitForText(app, `2 Titel · 428.7 → ${hz.toFixed(1)} Hz`);
    const listed = await pageText(app);
    for (const part of ["Erster TonQuelle A · Probe · 2024", "Zweiter TonQuelle B"])
      assert.ok(listed.includes(part), `${JSON.stringify(part)} in ${JSON.stringify(listed)}`);

    // "+" queues the second track; a click on the first plays it ahead of the second.
    await addToQueue(app, "Zweiter Ton");
    await waitForText(app, "☰ 1");
    await clickText(app, "Erster Ton");
    await station.waitForLog("download eins open");
    const first = await waitUntil(
      () => transportText(app),
      (text) => timeOf(text)?.[1] === 4,
      {
        what: "the first track's time",
      },
    );
    assert.ok(first.includes("Erster TonQuelle A"), first);
    const sound = await recordSink(1);
    assert.ok(rms(sound) > 0.05, "the track is audible");
    assert.ok(Math.abs(peakHz(sound, 380, 480) - hz) < 1, "retuned to the pitch in force");
    const later = await waitUntil(
      () => transportText(app),
      (text) => timeOf(text)?.[0] >= 2,
      {
        what: "the time advancing",
      },
    );
    assert.ok(later.includes("Erster Ton"), later);
    await app.screenshot("station-mediathek");

    // At the end of the first track the second starts by itself.
    await station.waitForLog("download zwei open", { timeoutMs: 20_000 });
    await waitUntil(
      () => transportText(app),
      (text) => text?.includes("Zweiter TonQuelle B") && timeOf(text) !== null,
      {
        what: "the second track in the transport bar",
      },
    );
    const next = await recordSink(1);
    assert.ok(Math.abs(peakHz(next, 760, 960) - 2 * hz) < 2, "the second track sounds, retuned");
    await clickText(app, "■");
    await waitUntil(
      () => transportText(app),
      (text) => timeOf(text) === null,
      { what: "the time gone after ■" },
    );
  });

  test("own music: a folder chosen in the dialog, analysed, and a file played retuned", async (t) => {
    if (!soundServerRunning()) return t.skip("no sound server");
    const folder = join(work, "musik");
    mkdirSync(folder);
    sine(join(folder, "a440.flac"), 440, 4);
    sine(join(folder, "b432.wav"), 432, 3, 1);
    execFileSync(
      "ffmpeg",
      ["-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=2", join(folder, "c.mp3")],
      { stdio: "pipe" },
    );

    await selectTab(app, "Eigene Musik");
    await waitForText(app, "0 Dateien · Ziel: ");
    await clickText(app, "Ordner");
    await answerFileDialog(app, "Musikordner wählen", folder);
    await waitForText(app, `3 Dateien · Ziel: ${hz.toFixed(1)} HzAlle analysieren`);
    assert.ok((await pageText(app)).includes("c.mp3LOSSY"));

    await clickText(app, "Alle analysieren");
    await waitForText(app, "3 analysiert", { timeoutMs: 30_000 });
    const analysed = await pageText(app);
    assert.match(analysed, /a440\.flac440\.0 Hz · ISO Standard \(440 Hz\) · \d+%/);
    assert.match(analysed, /b432\.wav432\.0 Hz · [^·]+ · \d+%/);
    // The lossy file cannot be analysed: it keeps its button, and so does the list.
    assert.ok(analysed.includes("c.mp3LOSSYAnalyse"), analysed);
    assert.ok(analysed.includes("Alle analysieren"), analysed);

    await clickText(app, "a440.flac");
    const bar = await waitUntil(
      () => transportText(app),
      (text) => timeOf(text) !== null,
      {
        what: "the file's time",
      },
    );
    assert.ok(bar.includes(`a440.flac440.0 Hz → ${hz.toFixed(1)} Hz`), bar);
    const sound = await recordSink(1);
    assert.ok(rms(sound) > 0.05, "the file is audible");
    assert.ok(
      Math.abs(peakHz(sound, 380, 480) - hz) < 1,
      "retuned from 440 Hz to the pitch in force",
    );
    await app.screenshot("station-dateien");
    await clickText(app, "■");
    await waitUntil(
      () => transportText(app),
      (text) => timeOf(text) === null,
      { what: "the time gone after ■" },
    );
  });

  test("a click or ⏮ after the end of the queue starts that entry and nothing after it", async (t) => {
    if (!soundServerRunning()) return t.skip("no sound server");
    // Three short tracks; the last one is shorter, so that its time tells it from the others'.
    const short = (id, seconds) => ({
      id: `kurz-${id}`,
      title: `Kurzer Ton ${id}`,
      artist: "Quelle K",
      album: "",
      year: null,
      hz: LIBRARY_HZ,
      seconds,
    });
    await serveLibrary(station, work, [short("A", 3), short("B", 3), short("C", 2)]);
    // A new load of the page fetches the library again; the earlier test's queue is cleared.
    await app.driver.request("POST", app.driver.session("/refresh"), {});
    await app.waitForPage();
    await selectTab(app, "Mediathek");
    await waitForText(app, "3 Titel · 428.7");
    const stale = await app.execute(
      `return [...document.querySelectorAll("button")].map((b) => b.textContent)
         .find((text) => text.startsWith("☰ ")) ?? null;`,
    );
    if (stale) {
      await clickText(app, stale);
      await clickText(app, "Warteschlange leeren");
      await clickText(app, "☰");
    }
    for (const id of ["A", "B", "C"]) await addToQueue(app, `Kurzer Ton ${id}`);
    await clickText(app, "☰ 3");

    // Plays the last entry to its end: its time shows, then the end of the queue drops it.
    const playLastToItsEnd = async () => {
      await clickText(app, "Kurzer Ton C");
      await waitUntil(
        () => transportText(app),
        (text) => text?.includes("Kurzer Ton C") && timeOf(text)?.[1] === 2,
        { what: "the last track's time" },
      );
      await waitUntil(
        () => transportText(app),
        (text) => timeOf(text) === null,
        { what: "the end of the queue", timeoutMs: 20_000 },
      );
    };
    // Runs `act` and waits until a three-second track has played a second of its own; answers
    // the transport bar then and the tracks downloaded since `act`.
    const startAfterTheEnd = async (act) => {
      const from = station.lines.length;
      await act();
      const bar = await waitUntil(
        () => transportText(app),
        (text) => timeOf(text)?.[1] === 3 && timeOf(text)[0] >= 1,
        { what: "a second of a started track" },
      );
      const opened = station.lines
        .slice(from)
        .map((line) => / download (\S+) open/.exec(line)?.[1])
        .filter(Boolean);
      return { bar, opened };
    };
    const stop = async () => {
      await clickText(app, "■");
      await waitUntil(
        () => transportText(app),
        (text) => timeOf(text) === null,
        { what: "the time gone after ■" },
      );
    };

    await playLastToItsEnd();
    const clicked = await startAfterTheEnd(() => clickText(app, "Kurzer Ton A"));
    assert.deepEqual(clicked.opened, ["kurz-A"], "only the clicked entry starts");
    assert.ok(clicked.bar.includes("Kurzer Ton AQuelle K"), clicked.bar);
    await stop();

    await playLastToItsEnd();
    const back = await startAfterTheEnd(() => clickText(app, "⏮"));
    assert.deepEqual(back.opened, ["kurz-B"], "⏮ starts only the entry before the last");
    assert.ok(back.bar.includes("Kurzer Ton BQuelle K"), back.bar);
    await stop();
  });
});
