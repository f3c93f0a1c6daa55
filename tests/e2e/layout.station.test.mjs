// The live-stream view fits the smallest windows while it plays and shows the song on air (two
// lines more than while it waits), also when the song's title takes more than one line.
// Runs inside station.sh (see CMakeLists.txt).
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { after, before, describe, test } from "node:test";
import { startApp } from "./lib/app.mjs";
import { assertFits, resize } from "./lib/layout.mjs";
import { clickText, waitForText } from "./lib/page.mjs";
import { soundServerRunning } from "./lib/sound.mjs";
import { startStation } from "./lib/station.mjs";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const ARTIST = "Das Ensemble der sehr langen Namen";
const TITLE = "Ein ziemlich langer Titel für ein kleines Fenster";

describe("the live-stream view in a small window", () => {
  let app;
  let station;
  let work;
  before(async () => {
    work = mkdtempSync(join(tmpdir(), "velutone-e2e-layout-"));
    const audio = join(work, "live");
    const made = promisify(execFile)(join(repo, "tests/fixtures/station/make-audio.sh"), [audio]);
    app = await startApp();
    await made;
    station = await startStation({ audio: [`vorbis=${join(audio, "vorbis.ogg")}:32`] });
    // The own pitch in force, so that the concert-pitch row is at its widest.
    await app.execute(
      "localStorage.setItem('orvenna-velutone-kammerton-mode', 'custom'); location.reload();",
    );
    await new Promise((r) => setTimeout(r, 500));
    await app.waitForPage();
    await waitForText(app, "Tageston ");
  });
  after(async () => {
    await app?.close();
    await station?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test("playing, with the song on air, the view fits at 400×600 and 800×600", async (t) => {
    if (!soundServerRunning()) return t.skip("no sound server");
    await resize(app, 400, 600);
    await waitForText(app, "Bereit▶");
    await clickText(app, "▶");
    await waitForText(app, "Verbunden❚❚", { timeoutMs: 20_000 });
    await waitForText(app, "MorgenlichtAurelia Stein");
    await assertFits(app, "the stream with a song", ["Verbunden", "Morgenlicht", "Aurelia Stein"]);
    await station.control(`song ${ARTIST}|${TITLE}`);
    await waitForText(app, `${TITLE}${ARTIST}`);
    for (const [width, height] of [
      [400, 600],
      [800, 600],
    ]) {
      await resize(app, width, height);
      await assertFits(app, "the stream with a long song", ["Verbunden", TITLE, ARTIST, "❚❚"]);
      await app.screenshot(`layout-stream-playing-${width}x${height}`);
    }
    await clickText(app, "❚❚");
    await waitForText(app, "Bereit▶Fertig gestimmt vom Server");
    await assertFits(app, "the stream stopped", ["Fertig gestimmt vom Server"]);
  });
});
