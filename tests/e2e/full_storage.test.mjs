// The page's local storage when it is full: a queue change and a setting still survive a restart
// (the analysis cache gives way), and a fresh analysis survives a window closed right after it.
import assert from "node:assert/strict";
import {
  existsSync,
  mkdirSync,
  mkdtempSync,
  renameSync,
  rmSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startApp } from "./lib/app.mjs";
import { answerFileDialog } from "./lib/dialogs.mjs";
import {
  clickText,
  pageText,
  selectTab,
  waitForText,
  waitUntil,
} from "./lib/page.mjs";
import { sine } from "./lib/sound.mjs";

const CACHE = "orvenna-velutone-analysis-cache";
const LOCAL_QUEUE = "orvenna-velutone-local-queue";
const MODE = "orvenna-velutone-kammerton-mode";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const stored = (app, key) =>
  app.execute("return localStorage.getItem(arguments[0]);", [key]);

// Fills the storage to its last bytes with an analysis cache in the page's own format: many
// entries for files elsewhere (names beyond Latin-1), the newest for `paths`. Answers the number
// of entries and whether a further small write is refused.
const FILL = `
  const [key, paths] = arguments;
  const result = JSON.stringify({ kammerton_hz: 431.2, offset_cents: -7.2, confidence: 0.91,
    n_pitches: 140, nearest_tuning: "A432" });
  const newest = paths.map((p) => JSON.stringify(p) + ":" + result);
  const text = (n, pad) => {
    const members = [];
    for (let i = 0; i < n; i++)
      members.push(JSON.stringify("/musik/Sammlung " + (i ? "" : pad) + "/Lied " + i + " — Ωδή 東京.flac") + ":" + result);
    return "{" + [...members, ...newest].join(",") + "}";
  };
  const fits = (t) => {
    try {
      localStorage.setItem(key, t);
      return true;
    } catch (e) {
      if (e.name !== "QuotaExceededError") throw e;
      return false;
    }
  };
  let fitting = 0, refused = 1024;
  while (fits(text(refused, ""))) [fitting, refused] = [refused, refused * 2];
  while (refused - fitting > 1) {
    const n = (fitting + refused) >> 1;
    if (fits(text(n, ""))) fitting = n; else refused = n;
  }
  let pad = "";
  for (let step = 64; step >= 1; step >>= 1) if (fits(text(fitting, pad + "ü".repeat(step)))) pad += "ü".repeat(step);
  if (!fits(text(fitting, pad))) throw new Error("the filled cache no longer fits");
  let full = false;
  try {
    localStorage.setItem("velutone-e2e-probe", "x");
    localStorage.removeItem("velutone-e2e-probe");
  } catch (e) {
    full = e.name === "QuotaExceededError";
  }
  return { entries: fitting + paths.length, full };`;

// Clicks the "+" (title "Zur Warteschlange") of the row that shows `text`.
const addToQueue = (app, text) =>
  app.execute(
    `const named = [...document.querySelectorAll("body *")].reverse().find((e) => e.textContent === arguments[0]);
     for (let el = named; el; el = el.parentElement) {
       const add = el.querySelector("[title='Zur Warteschlange']");
       if (add) { add.click(); return true; }
     }
     return false;`,
    [text],
  );

// Closes the window as the listener does (the program quits), then ends the session.
async function closeWindow(app) {
  const [program] = app.pids();
  await app.driver
    .request("DELETE", app.driver.session("/window"))
    .catch(() => {});
  for (let i = 0; i < 100 && existsSync(`/proc/${program}/exe`); i++)
    await sleep(50);
  await app.close();
}

let work;
let folder;
const names = ["Ωδή — 東京 Nr. 1.flac", "Stück für Ärger.wav"];
before(() => {
  work = mkdtempSync(join(tmpdir(), "velutone-e2e-storage-"));
  folder = join(work, "Müsik");
  mkdirSync(folder);
  // sine() takes a path without spaces; the files get their names after.
  names.forEach((name, i) => {
    const made = join(work, `${i}${name.slice(name.lastIndexOf("."))}`);
    sine(made, 441 - 4 * i, 2);
    renameSync(made, join(folder, name));
  });
});
after(() => rmSync(work, { recursive: true, force: true }));

async function scan(app) {
  await selectTab(app, "Eigene Musik");
  await clickText(app, "Ordner");
  await answerFileDialog(app, "Musikordner wählen", folder);
  for (const name of names) await waitForText(app, name);
}

test("a full storage keeps a queue change and a setting across a restart", async () => {
  const paths = names.map((name) => join(folder, name)).sort();
  const dataDir = join(work, "data");

  // The cache fills the storage; the page loads it at its next start.
  let app = await startApp({ dataDir });
  let filled;
  try {
    filled = await app.execute(FILL, [CACHE, paths]);
    assert.ok(filled.full, "the storage is full");
    assert.ok(filled.entries > 5000, `${filled.entries} cached analyses`);
    await sleep(1000);
  } finally {
    await app.close();
  }

  app = await startApp({ dataDir });
  try {
    assert.equal(
      (await stored(app, CACHE)).length > 500_000,
      true,
      "the full cache was kept",
    );
    await clickText(app, "432 Hz");
    await scan(app);
    assert.equal(
      await addToQueue(app, names[0]),
      true,
      `${names[0]} has its + (it is analysed)`,
    );
    await waitForText(app, "☰ 1");
    await sleep(1000); // a moment later the listener closes the window
  } finally {
    await closeWindow(app);
  }

  app = await startApp({ dataDir });
  try {
    const queue = JSON.parse((await stored(app, LOCAL_QUEUE)) ?? "null");
    assert.deepEqual(
      queue?.tracks.map((t) => t.filename),
      [names[0]],
      "the queued file is stored",
    );
    assert.equal(await stored(app, MODE), "432");
    // Seen in the window: the queue's count, its entry, the pitch in force.
    await selectTab(app, "Eigene Musik");
    await waitForText(app, "☰ 1");
    await clickText(app, "☰ 1");
    await waitForText(app, names[0]);
    assert.match(await pageText(app), /432\.0 Hz/);
    // The cache gave way for it, its oldest entries first: the newest are still there.
    const cache = Object.keys(JSON.parse(await stored(app, CACHE)));
    assert.deepEqual(cache.slice(-paths.length), paths);
    assert.ok(
      cache.length > filled.entries * 0.95,
      `${cache.length} of ${filled.entries} kept`,
    );
  } finally {
    await app.close();
  }
});

test("an analysis survives the window closed right after it", async () => {
  const dataDir = join(work, "data-analysis");
  let app = await startApp({ dataDir });
  try {
    await scan(app);
    const before = await pageText(app);
    assert.ok(before.includes("Analyse"), "the files are not analysed yet");
    await clickText(app, "Analyse");
    await waitUntil(
      () => pageText(app),
      (text) => /\d+\.\d Hz · [^·]+ · \d+%/.test(text),
      { what: "the analysis shown" },
    );
  } finally {
    await closeWindow(app); // at once, as a listener would
  }
  app = await startApp({ dataDir });
  try {
    const cache = JSON.parse((await stored(app, CACHE)) ?? "{}");
    assert.equal(Object.keys(cache).length, 1, JSON.stringify(cache));
    await scan(app);
    await waitUntil(
      () => pageText(app),
      (text) => /\d+\.\d Hz · [^·]+ · \d+%/.test(text),
      { what: "the cached analysis shown after the restart" },
    );
  } finally {
    await app.close();
  }
});
