// The page fits its window: at every size from the smallest the window allows, with and without
// the player bar, the page is exactly as high as the window, only the lists scroll, the footer
// covers no row or control, no label breaks onto a second line, and the own-pitch field shows its
// values whole in the page's colours and keeps what is typed into it.
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { startApp } from "./lib/app.mjs";
import { answerFileDialog } from "./lib/dialogs.mjs";
import { transportText } from "./lib/library.mjs";
import { clickText, pageText, selectTab, waitForText, waitUntil } from "./lib/page.mjs";
import {
  assertFits,
  clickElement,
  findElement,
  resize,
  pixelsIn,
  scrollListsToTop,
  scrollToAndHit,
  SELECT_ALL_AND_DELETE,
  sendKeys,
} from "./lib/layout.mjs";

const SIZES = [
  [400, 600],
  [480, 720],
  [800, 600],
  [1920, 1080],
];
const QUEUED = 30;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const ondemandTrack = (i) => ({
  track_id: `t${i}`,
  download_url: `http://127.0.0.1:9/t${i}.ogg`,
  art: "",
  artist: `Künstler ${i}`,
  title: `Stück ${i}`,
  album: "",
  genre: "",
  label: null,
  year: null,
  source: null,
});
const localTrack = (i) => ({
  path: `/nirgends/datei-${i}.flac`,
  filename: `datei-${i}.flac`,
  extension: "flac",
  is_lossless: true,
  is_lossy_warning: false,
  kammerton: null,
});

// Long queues in both views: the library's with a current entry (so its player bar shows), the
// own music's without one; the own pitch in force.
const STORED = {
  "orvenna-velutone-ondemand-queue": JSON.stringify({
    tracks: Array.from({ length: QUEUED }, (_, i) => ondemandTrack(i)),
    currentIndex: 2,
  }),
  "orvenna-velutone-local-queue": JSON.stringify({
    tracks: Array.from({ length: QUEUED }, (_, i) => localTrack(i)),
    currentIndex: -1,
  }),
  "orvenna-velutone-kammerton-mode": "custom",
  "orvenna-velutone-kammerton-custom": "440.5",
};

const field = (app) =>
  app.execute("return document.querySelector('input[inputmode=decimal]')?.value ?? null;");
const stored = (app) =>
  app.execute("return localStorage.getItem('orvenna-velutone-kammerton-custom');");

describe("the page in its window", () => {
  let app;
  before(async () => {
    app = await startApp();
    await app.execute(
      "for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v); location.reload();",
      [STORED],
    );
    await sleep(500);
    await app.waitForPage();
    await waitForText(app, "Tageston ");
  });
  after(async () => {
    await app?.close();
  });

  for (const [width, height] of SIZES) {
    test(`at ${width}×${height} the page fits the window in every view`, async () => {
      await resize(app, width, height);
      const shot = `${width}x${height}`;

      await selectTab(app, "Live Stream");
      await assertFits(app, "live stream", ["Fertig gestimmt vom Server", "Live Stream"]);
      if (width !== 480) await app.screenshot(`layout-stream-${shot}`);

      // The library view with its player bar, first its (empty) list, then the long queue.
      await selectTab(app, "Mediathek");
      await waitForText(app, "☰ 30");
      await waitUntil(() => app.execute("return document.body.textContent.includes('Lade Mediathek')"),
        (loading) => !loading, { what: "the library load over" });
      await assertFits(app, "library with the player bar", ["■", "Stück 2"]);
      await clickText(app, `☰ ${QUEUED}`);
      await waitForText(app, `Warteschlange · ${QUEUED} Titel`);
      await assertFits(app, "library queue with the player bar", ["■", "Stück 0"]);
      if (width !== 480) await app.screenshot(`layout-mediathek-queue-${shot}`);
      const end = await scrollToAndHit(app, "Warteschlange leeren");
      assert.deepEqual([end.seen, end.hit], [true, true], `the queue's last button: ${JSON.stringify(end)}`);
      await assertFits(app, "library queue scrolled to its end", ["Warteschlange leeren"]);

      // The own-music view without a player bar, with the same long queue.
      await selectTab(app, "Eigene Musik");
      await waitForText(app, "0 Dateien · Ziel: 440.5 Hz");
      await assertFits(app, "own music without a player bar");
      await clickText(app, `☰ ${QUEUED}`);
      await waitForText(app, `Warteschlange · ${QUEUED} Titel`);
      await assertFits(app, "own-music queue without a player bar", ["datei-0.flac"]);
      const last = await scrollToAndHit(app, `datei-${QUEUED - 1}.flac`);
      assert.deepEqual([last.seen, last.hit], [true, true], `the queue's last row: ${JSON.stringify(last)}`);
    });
  }

  test("the own-music file list, its info line and its buttons fit, with and without the player bar", async () => {
    // Files the page lists by their names; their contents do not matter here (the analyses and
    // the start of the first one fail, which leaves it current, so that the player bar shows).
    const folder = mkdtempSync(join(tmpdir(), "velutone-e2e-layout-"));
    try {
      const names = Array.from({ length: 12 }, (_, i) => `aufnahme-${String(i + 1).padStart(2, "0")}-probe.flac`);
      for (const name of [...names, "mitschnitt.mp3"]) writeFileSync(join(folder, name), "");
      await resize(app, 400, 600);
      // A fresh own-music view, in its file list.
      await selectTab(app, "Live Stream");
      await selectTab(app, "Eigene Musik");
      await clickText(app, "Ordner");
      await answerFileDialog(app, "Musikordner wählen", folder);
      await waitForText(app, "13 Dateien · Ziel: 440.5 HzAlle analysieren");
      for (const player of [false, true]) {
        if (player) {
          await clickText(app, names[0]);
          await waitUntil(() => transportText(app), (text) => text?.includes(names[0]), {
            what: "the player bar",
          });
          await waitUntil(() => pageText(app), (text) => !text.includes("Analysiere"), {
            what: "the analysis over",
          });
        }
        for (const [width, height] of SIZES) {
          await resize(app, width, height);
          await scrollListsToTop(app);
          const what = `own-music files ${player ? "with" : "without"} the player bar`;
          await assertFits(app, what, ["Alle analysieren", "Ordner", names[0]]);
          const last = await scrollToAndHit(app, "mitschnitt.mp3");
          assert.deepEqual([last.seen, last.hit], [true, true], `${what}, last row: ${JSON.stringify(last)}`);
          if (player && width === 400) await app.screenshot("layout-dateien-400x600");
        }
      }
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });

  test("the own-pitch field shows every value whole, without a native spin button", async (t) => {
    await resize(app, 400, 600);
    await selectTab(app, "Live Stream");
    for (const value of ["400", "400.1", "440.5", "459.9", "460"]) {
      // Set as an edit would set it (the typing itself is the next test's concern).
      await app.execute(
        `const el = document.querySelector("input[inputmode=decimal]");
         el.value = arguments[0];
         el.dispatchEvent(new Event("input", { bubbles: true }));
         el.blur();`,
        [value],
      );
      assert.equal(await field(app), value);
      assert.equal(await stored(app), value);
      const box = await app.execute(
        `const el = document.querySelector("input[inputmode=decimal]");
         const r = el.getBoundingClientRect();
         const probe = document.createElement("span");
         probe.style.font = getComputedStyle(el).font;
         probe.style.position = "absolute";
         probe.textContent = el.value;
         document.body.append(probe);
         const text = probe.getBoundingClientRect().width;
         probe.remove();
         return { left: r.left, top: r.top, width: r.width, height: r.height - 1, text };`,
      );
      const file = await app.screenshot(`layout-field-${value}`);
      const rows = await pixelsIn(app, readFileSync(file), box);
      assert.ok(rows, "the screenshot decodes");
      const lit = new Set();
      let white = 0;
      rows.forEach((row) =>
        row.forEach(([r, g, b], x) => {
          if (Math.max(r, g, b) > 90) lit.add(x);
          if (Math.min(r, g, b) > 170) white++;
        }),
      );
      const columns = [...lit];
      const drawn = Math.max(...columns) - Math.min(...columns) + 1;
      const seen = `${value}: text ${box.text.toFixed(1)} px in a ${box.width} px field, drawn over ${drawn} px from ${Math.min(...columns)}`;
      t.diagnostic(seen);
      assert.equal(white, 0, `no white native control in the field (${seen})`);
      assert.ok(Math.min(...columns) > 0, `the text is not cut at the field's left edge (${seen})`);
      assert.ok(drawn >= box.text - 3, `the whole text is drawn (${seen})`);
    }
  });

  test("the own-pitch field keeps what is typed, and a cleared field reads 432 once left", async () => {
    const input = await findElement(app, "input[inputmode=decimal]");
    await sendKeys(app, input, SELECT_ALL_AND_DELETE);
    assert.equal(await field(app), "", "the cleared field stays empty while it has the focus");
    assert.equal(await stored(app), "432", "a cleared field counts as 432");
    await sendKeys(app, input, "440.5");
    assert.equal(await field(app), "440.5");
    assert.equal(await stored(app), "440.5");
    await waitForText(app, "Eigener Wert");

    await sendKeys(app, input, SELECT_ALL_AND_DELETE);
    await clickElement(app, await findElement(app, "//div[text()='Orvenna']", "xpath"));
    await waitUntil(() => field(app), (v) => v === "432", { what: "432 in the left field" });
    assert.equal(await stored(app), "432");
  });
});
