// The page's clicks that start or stop playback while another start is still under way, in the
// real program against the loopback station (inside station.sh): what the user clicked last is
// all that sounds at the test sink, and no start that a later click ended is shown as a failure
// at any moment. Each source plays a tone of its own at the pitch in force
// (432 Hz), so the recording tells which ones sound; the sound server's list of streams tells how
// many of the program's streams play.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { startApp } from "./lib/app.mjs";
import { answerFileDialog } from "./lib/dialogs.mjs";
import {
  clickText,
  pageText,
  recordedTexts,
  recordTexts,
  rightClickText,
  selectTab,
  waitForText,
  waitUntil,
} from "./lib/page.mjs";
import { LIBRARY_HZ } from "./lib/library.mjs";
import {
  levelIn,
  playingStreams,
  recordSink,
  sine,
  soundServerRunning,
  vorbisSine,
} from "./lib/sound.mjs";
import { serveLibrary, startStation } from "./lib/station.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const PITCH = 432;
const E5 = 659.26; // the local file: a fifth above A4 = 440 Hz
// The slow track's download is throttled to 160 kbit/s: its pre-buffer of 256 KiB takes 13 s.
const THROTTLED_BYTES_PER_S = 20000;
const PREBUFFER_MS = 13_500;

const TRACKS = [
  { id: "langsam", title: "Langsamer Ton", hz: 2.5 * LIBRARY_HZ },
  { id: "schnell", title: "Schneller Ton", hz: 2 * LIBRARY_HZ },
].map((t) => ({ ...t, artist: "Quelle", album: "", year: null, seconds: 60 }));

// What each source sounds like: the band its tone falls in once retuned to the pitch in force.
// The local file's band is set once its analysis is known.
const bands = {
  stream: [290, 310],
  stimmton: [PITCH - 6, PITCH + 6],
  local: null,
  langsam: [2.5 * PITCH - 8, 2.5 * PITCH + 8],
  schnell: [2 * PITCH - 8, 2 * PITCH + 8],
};

describe("starts and stops clicked while a start is under way", () => {
  let app;
  let station;
  let work;

  before(async () => {
    work = mkdtempSync(join(tmpdir(), "velutone-e2e-order-"));
    const live = vorbisSine(join(work, "live.ogg"), 300, 60);
    const folder = join(work, "musik");
    mkdirSync(folder);
    sine(join(folder, "e5.flac"), E5, 60);
    app = await startApp();
    station = await startStation({ audio: [`vorbis=${live}:60`] });
    await app.driver.setTimeouts({ script: 60_000 });
    await serveLibrary(station, work, TRACKS);
    await station.control(`download langsam rate=${THROTTLED_BYTES_PER_S}`);

    // The pitch in force, and the local file analysed and queued once (both kept in storage).
    await clickText(app, "432 Hz");
    await selectTab(app, "Eigene Musik");
    await clickText(app, "Ordner");
    await answerFileDialog(app, "Musikordner wählen", folder);
    await waitForText(app, "1 Dateien · Ziel: 432.0 HzAlle analysieren");
    await clickText(app, "Alle analysieren");
    await waitForText(app, "1 analysiert", { timeoutMs: 30_000 });
    const analysed = /e5\.flac([\d.]+) Hz/.exec(await pageText(app));
    assert.ok(analysed, "the file's analysis is shown");
    const played = (E5 * PITCH) / Number(analysed[1]);
    bands.local = [played - 8, played + 8];
    await rightClickText(app, "e5.flac");
    await clickText(app, "Zur Warteschlange");
    await waitForText(app, "☰ 1");
  });
  after(async () => {
    await app?.close();
    await station?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  // Silences everything and loads the page again, so that every row starts from rest.
  const reset = async () => {
    for (const stop of ["stop_ondemand", "stop_local", "stop_stimmton", "stop_stream"])
      await app.invoke(stop);
    await app.driver.request("POST", app.driver.session("/refresh"), {});
    await app.waitForPage();
    await waitForText(app, "Stimmton  A4");
  };
  const playTrack = async (title) => {
    await selectTab(app, "Mediathek");
    await waitForText(app, title);
    await clickText(app, title);
  };
  const playQueuedFile = async () => {
    await selectTab(app, "Eigene Musik");
    await clickText(app, "☰ 1");
    await clickText(app, "e5.flac");
  };
  const toggleTone = () => clickText(app, "Stimmton  A4");
  // Clicks the throttled track, then runs `act` while it pre-buffers, then waits until that
  // pre-buffer would have ended.
  const duringThePrebuffer = async (act) => {
    await playTrack("Langsamer Ton");
    const since = Date.now();
    await sleep(2000);
    await act();
    await sleep(Math.max(0, since + PREBUFFER_MS - Date.now()));
  };

  const rows = [
    {
      name: "a local file clicked while a library track pre-buffers plays alone",
      clicks: () => duringThePrebuffer(playQueuedFile),
      heard: "local",
    },
    {
      name: "■ while a library track pre-buffers leaves nothing playing",
      clicks: () => duringThePrebuffer(() => clickText(app, "■")),
      heard: null,
    },
    {
      name: "another library track clicked while one pre-buffers plays alone",
      clicks: () => duringThePrebuffer(() => clickText(app, "Schneller Ton")),
      heard: "schnell",
    },
    {
      name: "a library track clicked right after the tone plays alone; the tone's row stays off",
      async clicks() {
        await selectTab(app, "Mediathek");
        await waitForText(app, "Schneller Ton");
        await toggleTone();
        await clickText(app, "Schneller Ton");
      },
      heard: "schnell",
      shown: "Stimmton  A4—",
    },
    {
      name: "the tone clicked while the live stream connects plays alone",
      async clicks() {
        await clickText(app, "▶");
        await toggleTone();
      },
      heard: "stimmton",
      shown: "Bereit▶",
    },
    {
      name: "the tone clicked twice at once sounds once",
      async clicks() {
        await toggleTone();
        await toggleTone();
      },
      heard: "stimmton",
      shown: "Stimmton  A4432.0 Hz",
    },
  ];

  for (const row of rows) {
    test(row.name, async (t) => {
      if (!soundServerRunning()) return t.skip("no sound server");
      await reset();
      await recordTexts(app);
      await row.clicks();
      await sleep(2500); // the last start has answered; dropped outputs have let their streams go
      const wanted = row.heard ? 1 : 0;
      const playing = await waitUntil(
        async () => playingStreams(),
        (n) => n === wanted,
        { what: `${wanted} of our streams playing`, timeoutMs: 3000 },
      ).catch(() => playingStreams());
      const sound = await recordSink(1);
      const levels = Object.fromEntries(
        Object.entries(bands).map(([source, [low, high]]) => [source, levelIn(sound, low, high)]),
      );
      const heard = Object.keys(levels).filter((source) => levels[source] > 0.05);
      const shownLevels = Object.entries(levels)
        .map(([source, level]) => `${source}=${level.toFixed(3)}`)
        .join(" ");
      console.log(
        `[order] ${row.name}: heard [${heard}], our streams playing ${playing}; ${shownLevels}`,
      );
      assert.deepEqual(heard, row.heard ? [row.heard] : [], shownLevels);
      assert.equal(playing, wanted, "our streams playing");
      if (row.shown) await waitForText(app, row.shown, { timeoutMs: 2000 });
      // Every start here was ended by the listener's later click: none of them is a failure.
      const failures = (await recordedTexts(app)).filter((text) => text.includes("Fehler: "));
      assert.deepEqual(failures, [], "no failure shown at any moment");
    });
  }
});
