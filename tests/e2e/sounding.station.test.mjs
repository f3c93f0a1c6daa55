// What the page says sounds, against what the test sink plays, in the real program with the
// loopback station (inside station.sh): the live view follows the stream when the station ends
// it and across a tab switch, and the tuning-tone row follows the pitch in force and other starts.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";
import { startApp } from "./lib/app.mjs";
import { clickText, pageText, selectTab, waitForText, waitUntil } from "./lib/page.mjs";
import { peakHz, recordSink, rms, soundServerRunning } from "./lib/sound.mjs";
import { startStation } from "./lib/station.mjs";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const TONE_ROW = "Stimmton  A4";

/** The value of the tuning-tone row as the page wrote it ("—" while off). */
const toneRowValue = (app) =>
  app.execute(
    `const label = [...document.querySelectorAll("span")].find((e) => e.textContent === arguments[0]);
     return label ? label.nextElementSibling.textContent : null;`,
    [TONE_ROW],
  );

/**
 * The strongest component near A4 that the sink plays, with its level, once it is `hz`: the
 * sink's monitor can lag what was just started, and a busy machine can drop a moment of a
 * recording, so up to four one-second recordings are taken. Answers the last.
 */
async function soundingA4(hz) {
  let heard;
  for (let attempt = 0; attempt < 4; attempt++) {
    await sleep(attempt === 0 ? 1000 : 250);
    const sound = await recordSink(1);
    heard = { hz: peakHz(sound, 380, 480), rms: rms(sound) };
    if (Math.abs(heard.hz - hz) < 0.1 && heard.rms > 0.1) break;
  }
  return heard;
}

let work;
let station;
let app;

before(async () => {
  work = mkdtempSync(join(tmpdir(), "velutone-e2e-sounding-"));
  execFileSync(join(repo, "tests/fixtures/station/make-audio.sh"), [work], {
    stdio: "pipe",
  });
  station = await startStation({
    audio: [`vorbis=${join(work, "vorbis.ogg")}:32`],
  });
  app = await startApp();
  await app.driver.setTimeouts({ script: 60_000 });
});
after(async () => {
  await app?.close();
  await station?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

test("the live view shows the playing stream again after a tab switch", async (t) => {
  if (!soundServerRunning()) return t.skip("no sound server");
  await waitForText(app, "Bereit▶");
  await clickText(app, "▶");
  await waitForText(app, "Verbunden❚❚", { timeoutMs: 20_000 });
  await selectTab(app, "Mediathek");
  await selectTab(app, "Live Stream");
  const shownAgain = await pageText(app);
  assert.ok(shownAgain.includes("Verbunden❚❚"), `after the tab switch: ${shownAgain}`);
  assert.ok(rms(await recordSink(1)) > 0.02, "the stream is still audible");
  // ❚❚ stops it (a click on ▶ would have started it anew).
  await clickText(app, "❚❚");
  await waitForText(app, "Bereit▶");
  assert.equal(app.output().split("[Stream] Audio:").length - 1, 1, "one start only");
});

// How the station ends the stream, and the reason the view then shows (null: the client's text).
const endings = [
  ["ends the body", "end", "Stream ended"],
  ["resets the connection", "reset", null],
];
for (const [how, action, reason] of endings) {
  test(`the live view leaves Verbunden when the station ${how}, and ▶ starts it again`, async (t) => {
    if (!soundServerRunning()) return t.skip("no sound server");
    // A small burst, so that the ring holds only a few seconds when the body ends.
    await station.control("stream burst=270000");
    await clickText(app, "▶");
    await waitForText(app, "Verbunden❚❚", { timeoutMs: 20_000 });
    const from = app.output().length;
    await station.control(`stream-now ${action}`);
    await app.waitForOutput(
      (out) => out.slice(from).includes("[Stream] Decoder thread stopped\n"),
      90_000,
    );
    const decoderStopped = Date.now();
    const failed = await waitUntil(
      () => pageText(app),
      (text) => !text.includes("Verbunden"),
      { timeoutMs: 5000, what: "the view leaving Verbunden" },
    );
    const delayMs = Date.now() - decoderStopped;
    const status = /Fehler: [^▶]*▶/.exec(failed)?.[0];
    t.diagnostic(`${status} ${delayMs} ms after "Decoder thread stopped"`);
    assert.ok(delayMs < 1000, `${delayMs} ms`);
    if (reason) assert.equal(status, `Fehler: ${reason}▶`, failed);
    else assert.match(status ?? "", /^Fehler: (?!Stream ended)\S.*▶$/, failed);
    await app.screenshot(`sounding-stream-${action}`);

    await station.control("stream");
    await clickText(app, "▶");
    await waitForText(app, "Verbunden❚❚", { timeoutMs: 20_000 });
    await clickText(app, "❚❚");
    await waitForText(app, "Bereit▶");
  });
}

test("the tuning tone follows the pitch in force and the rows follow each other's starts", async (t) => {
  if (!soundServerRunning()) return t.skip("no sound server");
  const tageston = (await app.invoke("get_tageston")).value.hz;
  assert.notEqual(tageston.toFixed(1), "432.0");
  await clickText(app, "432 Hz");
  await clickText(app, TONE_ROW);
  await waitUntil(
    () => toneRowValue(app),
    (v) => v === "432.0 Hz",
    { what: "the row at 432" },
  );
  const at432 = await soundingA4(432);
  assert.ok(at432.rms > 0.1, `the tone is audible (rms ${at432.rms})`);
  assert.ok(Math.abs(at432.hz - 432) < 0.1, `the sink plays ${at432.hz} Hz`);

  // A new pitch in force while the tone sounds: the sink plays what the row shows.
  await clickText(app, "Tageston");
  const shown = `${tageston.toFixed(1)} Hz`;
  await waitUntil(
    () => toneRowValue(app),
    (v) => v === shown,
    { what: `the row at ${shown}` },
  );
  const followed = await soundingA4(tageston);
  t.diagnostic(`row ${shown}, sink ${followed.hz.toFixed(2)} Hz (tone of the day ${tageston} Hz)`);
  assert.ok(Math.abs(followed.hz - tageston) < 0.1, `the sink plays ${followed.hz} Hz`);
  await app.screenshot("sounding-tone-follows");

  // The stream's start stops the tone: the row shows it off; the tone's start stops the stream.
  await clickText(app, "▶");
  await waitForText(app, "Verbunden❚❚", { timeoutMs: 20_000 });
  assert.equal(await toneRowValue(app), "—");
  await clickText(app, TONE_ROW);
  await waitUntil(
    () => toneRowValue(app),
    (v) => v === shown,
    { what: "the tone again" },
  );
  await waitForText(app, "Bereit▶");
  const again = await soundingA4(tageston);
  assert.ok(Math.abs(again.hz - tageston) < 0.1, `the sink plays ${again.hz} Hz`);
  await clickText(app, TONE_ROW);
  await waitUntil(
    () => toneRowValue(app),
    (v) => v === "—",
    { what: "the row off" },
  );
});
