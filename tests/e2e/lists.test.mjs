// A long own-music list in the real window, driven as a listener would (pointer clicks and keys
// through WebDriver): the rows in the folder's order, the search over the whole list with keys and
// Backspace (the rows stay the same elements), the look under the pointer, and where a click on a
// row, on its "Analyse" and on its "+" goes.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { linkSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { startApp } from "./lib/app.mjs";
import { answerFileDialog } from "./lib/dialogs.mjs";
import { transportText, timeOf } from "./lib/library.mjs";
import { clickElement, findElement, scrollListsToTop, scrollToAndHit, sendKeys } from "./lib/layout.mjs";
import { pageText, rightClickText, selectTab, waitForText, waitUntil } from "./lib/page.mjs";
import { sine, soundServerRunning } from "./lib/sound.mjs";

const FILES = 600;
const NAMES = ["Ärger", "Лето", "Straße", "Σοφία", "Tonstück"];
const name = (i) => `${NAMES[i % NAMES.length]} ${String(i).padStart(4, "0")}.wav`;
const SURFACE = "rgba(20, 36, 24, 0.6)";
const BACKSPACE = "\uE003";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** The rows' file names in document order, of the rows shown (or of all rows). */
const rowNames = (app, all = false) =>
  app.execute(
    `return [...document.querySelectorAll("[data-index]")]
       .filter((row) => arguments[0] || row.getBoundingClientRect().height > 0)
       .map((row) => row.firstElementChild.firstElementChild.textContent);`,
    [all],
  );

/** Moves the pointer to the centre of `css` (or to the window's corner). */
async function pointAt(app, css) {
  const [x, y] = css
    ? await app.execute(
        `const b = document.querySelector(arguments[0]).getBoundingClientRect();
         return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];`,
        [css],
      )
    : [1, 1];
  await app.driver.request("POST", app.driver.session("/actions"), {
    actions: [
      {
        type: "pointer",
        id: "mouse",
        parameters: { pointerType: "mouse" },
        // Through a point beside the target: a move to where the driver last put the pointer
        // sends nothing, even when a click has moved it since.
        actions: [
          { type: "pointerMove", duration: 0, x: x + 2, y: y + 2, origin: "viewport" },
          { type: "pointerMove", duration: 0, x, y, origin: "viewport" },
        ],
      },
    ],
  });
  await sleep(400); // the eased changes of background and opacity
}

const styleAt = (app, css, property) =>
  app.execute("return getComputedStyle(document.querySelector(arguments[0]))[arguments[1]];", [
    css,
    property,
  ]);

describe("a long own-music list", () => {
  let app;
  let work;
  let folder;
  before(async () => {
    work = mkdtempSync(join(tmpdir(), "velutone-e2e-lists-"));
    folder = join(work, "musik");
    mkdirSync(folder);
    const one = join(work, "one.wav");
    sine(one, 440, 2);
    for (let i = 0; i < FILES; i++) linkSync(one, join(folder, name(i)));
    app = await startApp();
    await app.setWindowRect({ width: 900, height: 1000 });
    await selectTab(app, "Eigene Musik");
    await waitForText(app, "0 Dateien · Ziel: ");
    await app.execute(
      `[...document.querySelectorAll("button")].find((b) => b.textContent === "Ordner").click();`,
    );
    await answerFileDialog(app, "Musikordner wählen", folder);
    await waitForText(app, `${FILES} Dateien · Ziel: `);
  });
  after(async () => {
    await app?.close();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test("shows every file in the order of the scan", async () => {
    const scan = await app.invoke("scan_local_directory", { path: folder });
    assert.equal(scan.ok, true);
    assert.deepEqual(await rowNames(app), scan.value.map((t) => t.filename));
  });

  test("a key in the search shows the matching rows in order, whatever their case; Backspace the same rows again", async () => {
    await app.execute(
      `document.querySelectorAll("[data-index]").forEach((row, i) => (row.__mark = i));`,
    );
    const field = await findElement(app, "input[placeholder='Suche...']");
    const all = await rowNames(app);
    for (const [typed, part] of [
      ["ÄRGER", "ärger"],
      ["лето", "лето"],
      ["ΣΟΦΊΑ 00", "σοφία 00"],
      ["straße 01", "straße 01"],
    ]) {
      await sendKeys(app, field, typed);
      const shown = all.filter((n) => n.toLowerCase().includes(part));
      await waitForText(app, `${shown.length} Dateien · Ziel: `);
      assert.ok(shown.length > 0, typed);
      assert.deepEqual(await rowNames(app), shown, typed);
      await sendKeys(app, field, BACKSPACE.repeat([...typed].length));
      await waitForText(app, `${FILES} Dateien · Ziel: `);
    }
    assert.deepEqual(await rowNames(app), all);
    const kept = await app.execute(
      `return [...document.querySelectorAll("[data-index]")].every((row, i) => row.__mark === i);`,
    );
    assert.equal(kept, true, "no row was made anew");
  });

  test("a row lights up under the pointer; 'Analyse' analyses it without playing it", async () => {
    const row = `[data-index="3"]`;
    assert.equal(await styleAt(app, row, "backgroundColor"), "rgba(0, 0, 0, 0)");
    await pointAt(app, row);
    assert.equal(await styleAt(app, row, "backgroundColor"), SURFACE);
    await pointAt(app, null);
    assert.equal(await styleAt(app, row, "backgroundColor"), "rgba(0, 0, 0, 0)");

    await clickElement(app, await findElement(app, `${row} [data-control]`));
    await waitUntil(
      () => app.execute(`return document.querySelector(arguments[0]).textContent;`, [row]),
      (text) => /^.+\.wav440\.0 Hz · .+ · \d+%\+$/.test(text),
      { what: "the analysis in its row", timeoutMs: 30_000 },
    );
    assert.equal(await transportText(app), null, "nothing plays");
    // Only that row changed.
    const names = await rowNames(app, true);
    const texts = await app.execute(
      `return [...document.querySelectorAll("[data-index]")].map((row) => row.textContent);`,
    );
    texts.forEach((text, i) => {
      if (i !== 3) assert.equal(text, `${names[i]}Analyse`);
    });
  });

  test("'+' queues without playing and lights up under the pointer; a click on a row plays it", async (t) => {
    const add = `[data-index="3"] [title='Zur Warteschlange']`;
    await pointAt(app, null); // the click on "Analyse" left the pointer where "+" now is
    assert.equal(await styleAt(app, add, "opacity"), "0.5");
    await pointAt(app, add);
    assert.equal(await styleAt(app, add, "opacity"), "1");
    await clickElement(app, await findElement(app, add));
    await waitForText(app, "☰ 1");
    assert.equal(await transportText(app), null, "nothing plays");
    assert.equal(await styleAt(app, add, "color"), "rgb(168, 212, 168)");

    await rightClickText(app, name(7));
    await waitForText(app, "Jetzt abspielenAls nächstesZur Warteschlange");
    await app.execute(
      `[...document.querySelectorAll("button")].find((b) => b.textContent === "Zur Warteschlange").click();`,
    );
    await waitForText(app, "☰ 2");
    assert.ok(!(await pageText(app)).includes("Jetzt abspielen"), "the menu closed");

    if (!soundServerRunning()) return t.skip("no sound server");
    await clickElement(app, await findElement(app, `[data-index="3"] > div`));
    const bar = await waitUntil(
      () => transportText(app),
      (text) => timeOf(text) !== null,
      { what: "the clicked file playing" },
    );
    assert.ok(bar.startsWith(`⏮■⏭${(await rowNames(app, true))[3]}`), bar);
    assert.equal(await styleAt(app, `[data-index="3"]`, "backgroundColor"), SURFACE);
  });

  test("scrolled to its end, the list shows its last row whole, where the rows out of sight said", async () => {
    // The list's height while rows out of sight are not drawn, and once every row is drawn.
    const heights = await app.execute(
      `const box = document.querySelector("[data-index]").parentElement.parentElement;
       const blocks = [...box.children];
       const skipped = box.scrollHeight;
       blocks.forEach((b) => (b.style.contentVisibility = "visible"));
       const drawn = box.scrollHeight;
       blocks.forEach((b) => (b.style.contentVisibility = ""));
       return [skipped, drawn];`,
    );
    assert.equal(heights[0], heights[1]);
    const last = (await rowNames(app, true)).at(-1);
    await scrollToAndHit(app, last);
    // A pointer reaches the rows brought into sight from the next frame on, once they are drawn.
    await app.screenshot("lists-end");
    const end = await scrollToAndHit(app, last);
    assert.deepEqual([end.seen, end.hit], [true, true], JSON.stringify(end));
    await scrollListsToTop(app);
  });
});
