// The live-stream commands through the real program against the loopback station (inside
// station.sh): the feed's lines and its event to the page once per song, the sound at the test
// sink, the stop that silences it within a second, and a song whose texts hold control characters,
// which reach the page unchanged and the output only escaped, inside their one line.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";
import { startApp } from "./lib/app.mjs";
import { peakHz, recordSink, rms, soundServerRunning } from "./lib/sound.mjs";
import { startStation } from "./lib/station.mjs";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const count = (text, needle) => text.split(needle).length - 1;
const songLine = ({ artist, title }) => `[Metadata] ${artist} — ${title}\n`;

// The station's first two songs; its audio's strongest component is a pedal tone on 220 Hz.
const SONGS = [
  { artist: "Aurelia Stein", title: "Morgenlicht" },
  { artist: "Das Quintett", title: "Sieben Brücken aus Glas" },
];

let work;
let station;
let app;
// The payloads of the "now-playing" events the page received.
const songsAnnounced = async () => (await app.events("now-playing")).map((e) => e.payload);

before(async () => {
  work = mkdtempSync(join(tmpdir(), "velutone-e2e-stream-"));
  execFileSync(join(repo, "tests/fixtures/station/make-audio.sh"), [work], { stdio: "pipe" });
  station = await startStation({ audio: [`vorbis=${join(work, "vorbis.ogg")}:32`] });
  app = await startApp();
  await app.listen("now-playing");
});
after(async () => {
  await app?.close();
  await station?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

test("play_stream plays the station and announces each song once; stop_stream silences it", async (t) => {
  if (!soundServerRunning()) return t.skip("no sound server");
  assert.deepEqual(await app.invoke("play_stream"), { ok: true, value: null });
  await app.waitForOutput((out) => out.includes(songLine(SONGS[0])));
  assert.equal(count(app.output(), "[Metadata] Connected to orvenna_velutone\n"), 1);
  assert.deepEqual(await songsAnnounced(), [SONGS[0]]);
  assert.deepEqual(await app.invoke("get_now_playing"), { ok: true, value: SONGS[0] });

  const sound = await recordSink(2);
  assert.ok(rms(sound) > 0.05, `rms ${rms(sound)}`);
  const peak = peakHz(sound, 150, 300);
  assert.ok(Math.abs(peak - 220) < 2, `peak at ${peak} Hz`);

  await station.control("song next");
  await app.waitForOutput((out) => out.includes(songLine(SONGS[1])));
  await sleep(1500); // time for a repeated announcement, which must not come
  const out = app.output();
  assert.equal(count(out, songLine(SONGS[0])), 1);
  assert.equal(count(out, songLine(SONGS[1])), 1);
  assert.deepEqual(await songsAnnounced(), SONGS);
  assert.deepEqual(await app.invoke("get_now_playing"), { ok: true, value: SONGS[1] });

  const stopAt = Date.now();
  assert.deepEqual(await app.invoke("stop_stream"), { ok: true, value: null });
  await sleep(Math.max(0, stopAt + 1000 - Date.now()));
  const silence = await recordSink(1);
  const loudest = silence.reduce((m, s) => Math.max(m, Math.abs(s)), 0);
  assert.ok(loudest < 1e-4, `the sink still plays a second after the stop (peak ${loudest})`);
  await app.waitForOutput((o) => o.includes("[Stream] Decoder thread stopped\n"), 5000);
  const stopped = app.output();
  for (const line of [
    "[Metadata] Stopped\n",
    "[Stream] HTTP thread stopped\n",
    "[Stream] Decoder thread stopped\n",
  ])
    assert.equal(count(stopped, line), 1, line);
  // The last song is kept after the stop.
  assert.deepEqual(await app.invoke("get_now_playing"), { ok: true, value: SONGS[1] });
});

test("control characters in a song stay escaped in its one line; the page gets the song as sent", async () => {
  const song = {
    artist: "Kapelle \u001b]0;gekapert\u0007",
    title: "Ende\r\n[Stream] Error: gefälscht",
  };
  const escapedLine =
    "[Metadata] Kapelle \\x1b]0;gekapert\\x07 — Ende\\r\\n[Stream] Error: gefälscht\n";
  const from = app.output().length;
  const earlier = (await songsAnnounced()).length;
  assert.deepEqual(await app.invoke("play_stream"), { ok: true, value: null });
  await app.waitForOutput((out) => count(out.slice(from), "[Metadata] Connected to") === 1);
  const publication = { pub: { data: { np: { now_playing: { song } } } } };
  await station.control(`ws-send text ${JSON.stringify(publication)}`);
  const end = Date.now() + 10_000;
  while (!(await songsAnnounced()).slice(earlier).some((s) => s.artist === song.artist)) {
    assert.ok(Date.now() < end, "the song was not announced to the page");
    await sleep(50);
  }
  await app.waitForOutput((out) => out.slice(from).includes("[Metadata] Kapelle"));
  assert.deepEqual((await songsAnnounced()).at(-1), song);
  assert.deepEqual(await app.invoke("get_now_playing"), { ok: true, value: song });
  assert.deepEqual(await app.invoke("stop_stream"), { ok: true, value: null });

  const out = app.output().slice(from);
  const forged = out.split("\n").filter((line) => line.startsWith("[Stream] Error: gefälscht"));
  assert.deepEqual(forged, [], `a line the program never wrote:\n${out}`);
  assert.doesNotMatch(out, /[\u001b\u0007\r]/, "a control character reached the output");
  assert.ok(out.includes(escapedLine), out);
});
