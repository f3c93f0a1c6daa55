// Library entries that cannot play, in the real program against the loopback station: an entry
// whose download answers 404 or is not audio ends at once, so the queue goes on to the entry
// after it, and a broken last entry ends the queue as a track that played to its end does, with
// the reason in the transport bar.
// Runs inside station.sh (see CMakeLists.txt).
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { startApp } from "./lib/app.mjs";
import { chooseOwnPitch } from "./lib/layout.mjs";
import {
  addToQueue,
  assertRetunedAway,
  failureText,
  LIBRARY_HZ,
  RETUNE_HZ,
  timeOf,
  transportText,
} from "./lib/library.mjs";
import { clickText, selectTab, waitForText, waitUntil } from "./lib/page.mjs";
import { peakHz, recordSink, rms, soundServerRunning } from "./lib/sound.mjs";
import { serveLibrary, startStation } from "./lib/station.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The entry that breaks, and the ways it breaks: how the station is told to serve it.
const BROKEN_ID = "kaputt";
const BROKEN = [
  { kind: "answers 404", serve: (station) => station.control(`download ${BROKEN_ID} status=404`) },
  {
    kind: "is not audio",
    serve: (station, work) => {
      const file = join(work, "kein-ton.bin");
      writeFileSync(file, Buffer.alloc(5000, "Kein Ton. "));
      return station.control(`track ${BROKEN_ID} ${file}`);
    },
  },
];

// A library track of `seconds` of a sine at `hz`.
const track = (id, title, hz, seconds) => ({
  id,
  title,
  artist: "Quelle Q",
  album: "",
  year: null,
  hz,
  seconds,
});

describe("library entries that cannot play", () => {
  let station;
  let work;

  before(async () => {
    work = mkdtempSync(join(tmpdir(), "velutone-e2e-broken-"));
    station = await startStation();
  });
  after(async () => {
    await station?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  // Serves `tracks` with the entry `BROKEN_ID` broken as `broken` says, starts the program (with
  // an empty queue), makes `RETUNE_HZ` the pitch in force, queues every track after the first from
  // its row and clicks the first. Runs `check(app, hz)` and closes the program; answers the tracks
  // downloaded, in order.
  async function playQueue(tracks, broken, check) {
    await serveLibrary(station, work, tracks);
    await broken.serve(station, work);
    const from = station.lines.length;
    const app = await startApp();
    try {
      // Retuned to a pitch of the page's own, far from the tracks' pitches.
      const hz = RETUNE_HZ;
      assertRetunedAway(hz, tracks.map((t) => t.hz));
      await waitForText(app, "Eigener Wert");
      await chooseOwnPitch(app, String(hz), hz);
      await selectTab(app, "Mediathek");
      await waitForText(app, `${tracks.length} Titel · 428.7`);
      for (const t of tracks.slice(1)) await addToQueue(app, t.title);
      await waitForText(app, `☰ ${tracks.length - 1}`);
      await clickText(app, tracks[0].title);
      await check(app, hz);
    } finally {
      await app.close();
    }
    return station.lines
      .slice(from)
      .map((line) => / download (\S+) open/.exec(line)?.[1])
      .filter(Boolean);
  }

  // Waits until the transport bar shows `title` with a time of `seconds` in all.
  const barShows = (app, title, seconds) =>
    waitUntil(
      () => transportText(app),
      (text) => text?.includes(title) && timeOf(text)?.[1] === seconds,
      { what: `${title} with its time`, timeoutMs: 20_000 },
    );

  for (const broken of BROKEN) {
    test(`an entry that ${broken.kind} is passed over: the first entry plays, then the third`, async (t) => {
      if (!soundServerRunning()) return t.skip("no sound server");
      const tracks = [
        track("vorher", "Erster Ton", LIBRARY_HZ, 3),
        track(BROKEN_ID, "Kaputter Ton", LIBRARY_HZ, 3),
        track("nachher", "Dritter Ton", 2 * LIBRARY_HZ, 3),
      ];
      const opened = await playQueue(tracks, broken, async (app, hz) => {
        await barShows(app, "Erster Ton", 3);
        const first = await recordSink(1);
        assert.ok(rms(first) > 0.05, "the first track is audible");
        assert.ok(Math.abs(peakHz(first, 380, 480) - hz) < 1, "the first track sounds, retuned");

        await station.waitForLog(`download nachher open`, { timeoutMs: 20_000 });
        await barShows(app, "Dritter Ton", 3);
        const third = await recordSink(1);
        assert.ok(rms(third) > 0.05, "the third track is audible");
        assert.ok(
          Math.abs(peakHz(third, 760, 960) - 2 * hz) < 2,
          "the third track sounds, retuned",
        );
        await app.screenshot(`broken-entry-${broken.kind.replaceAll(" ", "-")}`);
      });
      assert.deepEqual(opened, ["vorher", BROKEN_ID, "nachher"]);
    });
  }

  for (const broken of BROKEN) {
    test(`a last entry that ${broken.kind} ends the queue: it stays current without a time and says why`, async (t) => {
      if (!soundServerRunning()) return t.skip("no sound server");
      const tracks = [
        track("zuerst", "Einziger Ton", LIBRARY_HZ, 2),
        track(BROKEN_ID, "Kaputter Ton", LIBRARY_HZ, 2),
      ];
      const opened = await playQueue(tracks, broken, async (app) => {
        await barShows(app, "Einziger Ton", 2);
        await station.waitForLog(`download ${BROKEN_ID} open`, { timeoutMs: 20_000 });
        await waitUntil(
          () => transportText(app),
          (text) => text?.includes("Kaputter Ton") && timeOf(text) === null,
          { what: "the broken last entry current without a time" },
        );
        // The ended session answers `playing` false; every later poll finds no next entry.
        await sleep(1500);
        const bar = await transportText(app);
        assert.ok(bar.includes("Kaputter Ton") && timeOf(bar) === null, bar);
        const position = await app.invoke("get_ondemand_position");
        assert.deepEqual(position.value, { position_ms: 0, duration_ms: 0, playing: false });
        const failure = await failureText(app);
        console.log(`${broken.kind}: the bar reads ${JSON.stringify(bar)}`);
        assert.match(failure ?? "", /^Fehler: Failed to probe format: \S/);
        assert.ok(bar.includes(failure), bar);
        await app.screenshot(`failure-last-entry-${broken.kind.replaceAll(" ", "-")}`);
      });
      assert.deepEqual(opened, ["zuerst", BROKEN_ID]);
    });
  }
});
