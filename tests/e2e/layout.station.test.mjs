// The live-stream view fits the smallest windows while it plays and shows the song on air (two
// lines more than while it waits), also when the song's title takes more than one line, and a
// title too long for the smallest window is cut with an ellipsis while the artist stays in view.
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
// Four lines and more at 400 px: more than the view has room for at 400×600.
const LONG_TITLE =
  "Ein sehr, sehr langer Titel, der in einem kleinen Fenster auf vier Zeilen umbricht und " +
  "dann noch immer nicht zu Ende ist, weil er noch weitergeht";

// The song title's element: its tooltip, its line clamp, and whether its text is cut.
const titleState = (app, title) =>
  app.execute(
    `const el = [...document.querySelectorAll("#root div")].reverse()
       .find((e) => e.textContent === arguments[0]);
     const range = document.createRange();
     range.selectNodeContents(el);
     const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
     return { tooltip: el.getAttribute("title"), clamp: getComputedStyle(el).webkitLineClamp,
       cut: el.scrollHeight > el.clientHeight + 0.5, lines };`,
    [title],
  );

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

  test("playing, with the song on air, the view fits at 400×600 and up, a title too long for it cut", async (t) => {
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

    // A title of four lines and more: at 400×600 the spacing shrinks, then the title loses lines
    // (ending in an ellipsis, whole as its tooltip) and the artist stays in view; at the larger
    // sizes it is shown whole.
    await station.control(`song ${ARTIST}|${LONG_TITLE}`);
    await waitForText(app, `${LONG_TITLE}${ARTIST}`);
    for (const [width, height, cut] of [
      [400, 600, true],
      [1024, 768, false],
      [1920, 1080, false],
      [400, 600, true],
    ]) {
      await resize(app, width, height);
      await app.screenshot(`layout-stream-long-title-${width}x${height}`);
      await assertFits(app, "the stream with a very long title", ["Verbunden", ARTIST, "❚❚"]);
      const title = await titleState(app, LONG_TITLE);
      const at = `${width}×${height}: ${JSON.stringify(title)}`;
      assert.equal(title.tooltip, LONG_TITLE, at);
      assert.equal(title.cut, cut, at);
      assert.equal(title.clamp !== "none", cut, at);
      if (cut) assert.ok(title.lines >= 4, `the title takes four lines uncut, ${at}`);
    }

    await clickText(app, "❚❚");
    await waitForText(app, "Bereit▶Fertig gestimmt vom Server");
    await assertFits(app, "the stream stopped", ["Fertig gestimmt vom Server"]);
  });
});
