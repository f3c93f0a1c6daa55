// Starts and downloads that end early, in the real program against the loopback station (inside
// station.sh): a double click on ▶ while a library track plays leaves the later start playing the
// stream; a library download cut off after its pre-buffer ends its track where its sound ends at
// the test sink, and the queue goes on.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { startApp } from "./lib/app.mjs";
import { addToQueue, LIBRARY_HZ } from "./lib/library.mjs";
import {
  clickText,
  recordedTexts,
  recordTexts,
  selectTab,
  waitForText,
  waitUntil,
} from "./lib/page.mjs";
import {
  levelIn,
  playingStreams,
  recordSink,
  soundServerRunning,
  vorbisSine,
} from "./lib/sound.mjs";
import { serveLibrary, startStation } from "./lib/station.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const PITCH = 432;
const RATE = 48000;

// The cut track plays an A (at the library's pitch, so heard at the pitch in force) under quiet
// noise, so that its bytes run out after a few seconds of sound; the next one a fifth above.
const TRACKS = [
  { id: "abbruch", title: "Abgebrochen", hz: LIBRARY_HZ, seconds: 30 },
  { id: "danach", title: "Danach", hz: 1.5 * LIBRARY_HZ, seconds: 30 },
].map((t) => ({ ...t, artist: "Quelle", album: "", year: null }));
// The download runs faster than the track plays and is reset after 600 KB, a few seconds into
// the playback, with several seconds of sound received.
const CUT_AT = 600_000;
const CUT_RATE = 200_000; // bytes per second
const bands = { abbruch: [PITCH - 6, PITCH + 6], stream: [290, 310] };

// Counts the page's calls of `name` from now on (the bridge posts each as one JSON message).
const countCalls = (app, name) =>
  app.execute(
    `const handler = window.webkit.messageHandlers.velutone;
     const post = handler.postMessage.bind(handler);
     window.__counted = { name: arguments[0], n: 0 };
     handler.postMessage = (message) => {
       if (JSON.parse(message).cmd === window.__counted.name) window.__counted.n++;
       return post(message);
     };`,
    [name],
  );
const calls = (app) => app.execute("return window.__counted.n;");
// The live view's status line within the page's text.
const statusOf = (text) =>
  /Bereit|Verbinde\.\.\.|Verbunden|Fehler: .*?(?=▶|❚❚)/.exec(text)?.[0] ?? text;

// The seconds of `samples` (interleaved stereo) into which the level in `band` last exceeded
// 0.05, in 50 ms windows; -1 when it never did.
const lastSounding = (samples, [low, high]) => {
  const step = Math.round(0.05 * RATE) * 2;
  let last = -1;
  for (let at = 0; at + step <= samples.length; at += step)
    if (levelIn(samples.subarray(at, at + step), low, high) > 0.05)
      last = (at + step) / 2 / RATE;
  return last;
};

describe("early ends", () => {
  let app;
  let station;
  let work;

  before(async () => {
    work = mkdtempSync(join(tmpdir(), "velutone-e2e-early-"));
    const live = vorbisSine(join(work, "live.ogg"), 300, 60);
    app = await startApp();
    station = await startStation({
      audio: [`vorbis=${live}:60`],
    });
    await app.driver.setTimeouts({ script: 60_000 });
    await serveLibrary(station, work, TRACKS);
    const tone = join(work, "abbruch.flac");
    const noise = join(work, "noise.wav");
    const noisy = join(work, "abbruch-noisy.flac");
    execFileSync(
      "sox",
      `-n -r 44100 -c 2 -b 16 ${noise} synth 30 whitenoise gain -40`.split(" "),
    );
    execFileSync("sox", ["-m", tone, noise, noisy]);
    await station.control(`track abbruch ${noisy}`);
    await clickText(app, "432 Hz");
  });
  after(async () => {
    await app?.close();
    await station?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test("▶ clicked twice while a library track plays: both starts go out, the later plays the stream", async (t) => {
    if (!soundServerRunning()) return t.skip("no sound server");
    await station.control("download abbruch");
    await selectTab(app, "Mediathek");
    await waitForText(app, "Abgebrochen");
    await clickText(app, "Abgebrochen");
    await station.waitForLog("download abbruch open");
    await sleep(1500);

    await selectTab(app, "Live Stream");
    await countCalls(app, "play_stream");
    await recordTexts(app);
    const clicked = await app.execute(
      `const play = [...document.querySelectorAll("button")].find((b) => b.textContent === "▶");
       if (!play) return false;
       play.click();
       setTimeout(() => play.click(), 100);
       return true;`,
    );
    assert.ok(clicked, "the ▶ button is there");
    await waitForText(app, "Verbunden", { timeoutMs: 15_000 });
    // The first start, overtaken by the second, shows nothing of its own: the view reads
    // "Verbinde..." from the first click until the second start plays.
    const seen = await recordedTexts(app);
    const connecting = seen.findIndex((text) => text.includes("Verbinde..."));
    const connected = seen.findIndex((text) => text.includes("Verbunden"));
    console.log(`[double click] texts shown: ${JSON.stringify(seen.map(statusOf))}`);
    assert.ok(connecting >= 0 && connected > connecting, JSON.stringify(seen));
    for (const text of seen.slice(connecting, connected))
      assert.ok(text.includes("Verbinde..."), `shown while the second start connects: ${text}`);
    await sleep(1000);
    const sent = await calls(app);
    const playing = await waitUntil(
      async () => playingStreams(),
      (n) => n === 1,
      { what: "one of our streams playing", timeoutMs: 3000 },
    ).catch(() => playingStreams());
    const sound = await recordSink(1);
    const stream = levelIn(sound, ...bands.stream);
    const track = levelIn(sound, ...bands.abbruch);
    console.log(
      `[double click] play_stream calls ${sent}, our streams playing ${playing}, ` +
        `stream=${stream.toFixed(3)} track=${track.toFixed(3)}`,
    );
    assert.equal(sent, 2, "both clicks sent play_stream");
    assert.equal(playing, 1);
    assert.ok(stream > 0.05, `the stream sounds (${stream})`);
    assert.ok(track < 0.05, `the library track is silent (${track})`);
    await waitForText(app, "Verbunden");
    await clickText(app, "❚❚");
    await waitForText(app, "Bereit");
  });

  test("a download cut after its pre-buffer: `playing` false within a second of the sound's end", async (t) => {
    if (!soundServerRunning()) return t.skip("no sound server");
    await station.control(
      `download abbruch rate=${CUT_RATE} limit=${CUT_AT} after=reset`,
    );
    await selectTab(app, "Mediathek");
    await waitForText(app, "Abgebrochen");
    await addToQueue(app, "Danach");
    const from = station.lines.length;
    const recording = recordSink(14);
    const recordedFrom = Date.now() + 250; // recordSink drops its first 250 ms
    await clickText(app, "Abgebrochen");
    let ended = null;
    let seen = null;
    while (ended === null && Date.now() < recordedFrom + 13_500) {
      const { value } = await app.invoke("get_ondemand_position");
      if (value && value.playing === false) {
        ended = (Date.now() - recordedFrom) / 1000;
        seen = value;
      }
      await sleep(50);
    }
    const sound = await recording;
    const silent = lastSounding(sound, bands.abbruch);
    console.log(
      `[cut download] sound of the cut track ends at ${silent.toFixed(2)} s, ` +
        `\`playing\` false at ${ended?.toFixed(2)} s, position ${JSON.stringify(seen)}`,
    );
    assert.ok(silent > 1, `the cut track sounded (${silent} s)`);
    assert.ok(ended !== null, "`playing` turned false while the recording ran");
    assert.ok(Math.abs(ended - silent) < 1, `${ended} s against ${silent} s`);
    assert.ok(seen.position_ms < 10_000, `position ${seen.position_ms}`);
    await station.waitForLog("download danach open", {
      from,
      timeoutMs: 10_000,
    });
    await clickText(app, "■");
  });
});
