// The page with long lists, measured through the real window (run through page_lists.sh, which
// puts it inside tests/e2e/station.sh beside a private PulseAudio). For each size N it makes a
// flat folder of N short FLAC/WAV files and a catalogue of N rows on the loopback station, starts
// the program under WebDriver and prints one table.
//
//   node bench/page_lists.mjs [--analyse K] N...
//
// How each figure is taken (times from the system clock, which the page and this script share):
// - painted: from the event (the back end's "[OnDemand] Loaded ..." line as it reaches us, the
//   Return that answers the folder dialog, the click on a tab) until the info line shows the
//   expected count, and then a requestAnimationFrame and a setTimeout more: the frame with the
//   change has been laid out and painted.
// - a key / Backspace: a real key (xdotool) into the focused "Suche..." field, until the info
//   line shows the filtered count (all rows again), painted as above.
// - page work per position poll: the CPU time of the web process's main thread (where the page's
//   script, style, layout and painting run; /proc/PID/task/PID/schedstat) while a track plays,
//   beyond its time over as long with nothing playing, divided by the DOM changes in that time
//   beyond the idle ones (each answer that moves the position changes the DOM once). Time the
//   thread waited for a core is not in it, so other work on the machine does not count.
// - "Alle analysieren": the time per file between the status texts "Analysiere i/N...", less the
//   time of one analysis called straight from the page (the back end and the bridge alone).
// - sound at the sink: from the click on an unanalysed row during "Alle analysieren" until the
//   first sample above -40 dBFS reaches us from the sink's monitor (a 20 ms capture latency).
// - memory: VmRSS of the program's WebKitWebProcess child with the rows shown.
import { execFile, spawn } from "node:child_process";
import {
  linkSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  writeFileSync,
  mkdirSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { startApp } from "../tests/e2e/lib/app.mjs";
import { answerFileDialog } from "../tests/e2e/lib/dialogs.mjs";
import {
  clickText,
  pageText,
  selectTab,
  waitUntil,
} from "../tests/e2e/lib/page.mjs";
import { sine } from "../tests/e2e/lib/sound.mjs";
import { startStation } from "../tests/e2e/lib/station.mjs";

const exec = promisify(execFile);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const args = process.argv.slice(2);
let analysed = 10; // files timed in "Alle analysieren"
const sizes = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === "--analyse") analysed = Number(args[++i]);
  else sizes.push(Number(args[i]));
}
if (!sizes.length) sizes.push(1000, 5000, 20000);
if (sizes.some((n) => !Number.isInteger(n) || n < 10) || !(analysed >= 2))
  throw new Error("usage: page_lists.mjs [--analyse K>=2] N>=10...");

// Names beyond Latin-1 (Greek, CJK, a dash), as a collection from many sources has them.
const fileName = (i, ext) =>
  `Stück ${String(i).padStart(5, "0")} — Ωδή 東京 ${i % 97}.${ext}`;
const trackTitle = (i) => `Lied ${i} — Ωδή 東京`;

// ---- the material

function makeFolder(work, n) {
  const folder = join(work, `musik-${n}`);
  mkdirSync(folder);
  // Two short sources, linked under every name: the scan and the analysis read them like files
  // of their own. The first file is longer, for the position polls while it plays.
  const flac = join(work, "short.flac");
  const wav = join(work, "short.wav");
  const long = join(work, "long.flac");
  sine(flac, 441, 2);
  sine(wav, 437, 2);
  sine(long, 440, 30);
  for (let i = 0; i < n; i++) {
    const ext = i % 2 ? "wav" : "flac";
    linkSync(
      i === 0 ? long : ext === "wav" ? wav : flac,
      join(folder, fileName(i, ext)),
    );
  }
  return folder;
}

async function serveCatalogue(station, work, n) {
  const long = join(work, "long.flac");
  await station.control(`track t0 ${long}`);
  const pages = Math.ceil(n / 100);
  for (let p = 1; p <= pages; p++) {
    const rows = [];
    for (let i = (p - 1) * 100; i < Math.min(n, p * 100); i++) {
      rows.push({
        track_id: `t${i}`,
        download_url: `/ondemand/t${i}`,
        media: {
          artist: `Künstlerin ${i % 311} Ζ`,
          title: trackTitle(i),
          art: "",
          album: `Album ${i % 53} ß`,
          genre: "",
          custom_fields: {
            label: null,
            year: String(1960 + (i % 60)),
            source: null,
          },
        },
      });
    }
    const file = join(work, `catalogue-${n}-${p}.json`);
    writeFileSync(
      file,
      JSON.stringify({
        page: p,
        per_page: 100,
        total: n,
        total_pages: pages,
        rows,
      }),
    );
    await station.control(`catalogue-page ${p} 200 ${file}`);
  }
  return pages;
}

// ---- in the page

// In the page: every text that a batch of mutations brought, a changed text node's or that of a
// text node inside an added subtree.
const TEXTS = `
  const textsOf = function* (records) {
    for (const r of records) {
      if (r.type === "characterData") yield r.target.data;
      for (const node of r.addedNodes) {
        if (node.nodeType === Node.TEXT_NODE) yield node.data;
        const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
        for (let t = walker.nextNode(); t; t = walker.nextNode()) yield t.data;
      }
    }
  };
  const observeTexts = (callback) => {
    const observer = new MutationObserver((records) => callback(textsOf(records), observer));
    observer.observe(document.body, { subtree: true, childList: true, characterData: true });
  };`;

// Watches for a text that matches `pattern`; records when it was seen and when the frame with it
// was painted.
const WATCH = `${TEXTS}
  const [id, pattern] = arguments;
  const re = new RegExp(pattern);
  const mark = ((window.__bench ??= {})[id] = {});
  observeTexts((texts, observer) => {
    for (const text of texts) {
      if (!re.test(text)) continue;
      observer.disconnect();
      mark.seen = Date.now();
      requestAnimationFrame(() => setTimeout(() => (mark.painted = Date.now()), 0));
      return;
    }
  });`;

const watch = (app, id, pattern) => app.execute(WATCH, [id, pattern]);

async function painted(app, id, timeoutMs = 180_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const at = await app.execute(
      "return window.__bench?.[arguments[0]]?.painted ?? null;",
      [id],
    );
    if (at !== null) return at;
    if (Date.now() > end)
      throw new Error(`${id}: not painted within ${timeoutMs / 1000} s`);
    await sleep(50);
  }
}

// Counts the DOM changes (mutation batches) from now on, in window.__renders.
const COUNT_RENDERS = `
  window.__renders = 0;
  window.__renderObserver?.disconnect();
  window.__renderObserver = new MutationObserver(() => window.__renders++);
  window.__renderObserver.observe(document.body,
    { subtree: true, childList: true, characterData: true, attributes: true });`;

// The CPU time of the web process's main thread over `ms` and the DOM changes in that time:
// {cpu, span, renders}.
async function mainThreadFor(app, ms) {
  const pid = webProcess(app);
  await app.execute(COUNT_RENDERS);
  const t0 = Date.now();
  const cpu0 = threadCpuMs(pid, pid);
  await sleep(ms);
  const cpu = threadCpuMs(pid, pid) - cpu0;
  const span = Date.now() - t0;
  const renders = await app.execute(
    "window.__renderObserver.disconnect(); return window.__renders;",
  );
  return { cpu, span, renders };
}

// Time of one analysis called from the page, over `paths`: the back end and the bridge alone.
const ANALYSE = `
  const [paths, done] = arguments;
  (async () => {
    const start = performance.now();
    for (const path of paths) await window.__VELUTONE__.invoke("analyze_local_track", { path });
    done((performance.now() - start) / paths.length);
  })().catch((e) => done(String(e)));`;

// Records the status texts "Analysiere i/N..." with their times.
const PROGRESS = `${TEXTS}
  const seen = (window.__progress = []);
  observeTexts((texts) => {
    for (const text of texts) {
      const m = /^Analysiere (\\d+)\\//.exec(text);
      if (m) seen.push([Number(m[1]), Date.now()]);
    }
  });`;

// Clicks the innermost element whose text is `text` and answers the time of the click. The
// element is found first, so the search is not part of the time.
const CLICK_AT = `
  const el = [...document.querySelectorAll("body *")].reverse().find((e) => e.textContent === arguments[0]);
  if (!el) return null;
  const at = Date.now();
  el.click();
  return at;`;

// ---- outside the page

/** The pid of the program's WebKitWebProcess child, or null. */
function webProcess(app) {
  for (const pid of app.pids()) {
    try {
      if (readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("WebKitWebProcess"))
        return pid;
    } catch {
      // gone meanwhile
    }
  }
  return null;
}

/** The time thread `tid` of process `pid` ran on a core, in milliseconds. */
const threadCpuMs = (pid, tid) =>
  Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, "utf8").split(" ")[0]) / 1e6;

function webProcessRss(app) {
  const pid = webProcess(app);
  try {
    const kb = pid && /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
    if (kb) return Number(kb[1]) / 1024;
  } catch {
    // gone meanwhile
  }
  return NaN;
}

async function key(app, name) {
  const env = { ...process.env, DISPLAY: app.display };
  await exec("xdotool", ["key", name], { env });
}

async function focusSearch(app) {
  const env = { ...process.env, DISPLAY: app.display };
  const ids = (
    await exec(
      "xdotool",
      ["search", "--onlyvisible", "--name", "^Orvenna Velutone$"],
      { env },
    )
  ).stdout.trim();
  await exec("xdotool", ["windowfocus", "--sync", ids.split("\n").pop()], {
    env,
  });
  const found = await app.execute(
    `const f = document.querySelector("input[placeholder='Suche...']"); f?.focus(); return !!f;`,
  );
  if (!found) throw new Error("no search field");
}

// The arrival time of the first sample above -40 dBFS at the sink's monitor, listening from now
// on (after a moment to let the capture settle); `stop()` ends the capture.
function listenForSound(rate = 48000) {
  const parec = spawn(
    "parec",
    [
      "-d",
      "@DEFAULT_MONITOR@",
      "--raw",
      "--format=float32le",
      `--rate=${rate}`,
      "--channels=2",
      "--latency-msec=20",
    ],
    { stdio: ["ignore", "pipe", "ignore"] },
  );
  let armed = false;
  let carry = Buffer.alloc(0);
  const heard = new Promise((resolve) => {
    parec.stdout.on("data", (chunk) => {
      const now = Date.now();
      if (!armed) return;
      const bytes = Buffer.concat([carry, chunk]);
      const whole = bytes.length - (bytes.length % 4);
      carry = bytes.subarray(whole);
      for (let i = 0; i < whole; i += 4) {
        if (Math.abs(bytes.readFloatLE(i)) > 0.01) {
          resolve(now - ((whole - i) / 8 / rate) * 1000);
          return;
        }
      }
    });
  });
  return {
    ready: sleep(500).then(() => (armed = true)),
    heard,
    stop: () => parec.kill("SIGTERM"),
  };
}

const silence = () => sleep(600);

// A listener who has analysed a collection before has a cache that large: `n` earlier analyses
// of files elsewhere (as many as the storage holds), in the page's own format, stored by one
// start of the program in `dataDir` for the next. Answers the number stored.
const FILL_CACHE = `
  const [key, n] = arguments;
  const result = JSON.stringify({ kammerton_hz: 431.2, offset_cents: -7.2, confidence: 0.91,
    n_pitches: 140, nearest_tuning: "A432" });
  const members = [];
  for (let i = 0; i < n; i++)
    members.push(JSON.stringify("/musik/Früher/Lied " + i + " — Ωδή 東京.flac") + ":" + result);
  for (let count = n; count > 0; count = Math.floor(count * 0.9)) {
    try {
      localStorage.setItem(key, "{" + members.slice(0, count).join(",") + "}");
      return count;
    } catch {
      // too large for the storage: fewer
    }
  }
  return 0;`;

async function fillCache(dataDir, n) {
  const app = await startApp({ dataDir });
  try {
    const count = await app.execute(FILL_CACHE, [
      "orvenna-velutone-analysis-cache",
      n,
    ]);
    await sleep(1500); // on its way to the disk before the program quits
    return count;
  } finally {
    await app.close();
  }
}

// ---- the measures

async function pollWork(app, playText, polls = 16) {
  const idle = await mainThreadFor(app, polls * 250);
  await clickText(app, playText);
  // Playing for a second at least: the start (and an analysis before it) is behind. A busy page
  // shows few of the positions, so any past the first second will do.
  const started = await waitUntil(
    () =>
      app.execute(
        String.raw`return /0:(0[1-9]|[1-5]\d) \/ 0:30/.test(document.body.textContent);`,
      ),
    (playing) => playing,
    { timeoutMs: 90_000, what: "the long track playing" },
  ).catch((error) => process.stderr.write(`[bench] ${error.message}\n`));
  const playing = started ? await mainThreadFor(app, polls * 250) : null;
  await clickText(app, "■").catch(() => {}); // not there when nothing started
  await silence();
  if (!playing) return NaN;
  // The CPU time beyond the idle rate, per DOM change beyond the idle rate: each answer that
  // moves the position changes the DOM once. Without such changes, one answer per 250 ms.
  const rate = (m) => m.cpu / m.span;
  const extraCpu = Math.max(0, playing.cpu - rate(idle) * playing.span);
  const extraRenders =
    playing.renders - (idle.renders * playing.span) / idle.span;
  const answers = extraRenders >= 1 ? extraRenders : playing.span / 250;
  process.stderr.write(
    `[bench] main thread idle ${idle.cpu.toFixed(0)} ms, playing ${playing.cpu.toFixed(0)} ms ` +
      `over ${playing.span.toFixed(0)} ms with ${playing.renders} DOM changes ` +
      `(${idle.renders} in ${idle.span.toFixed(0)} ms idle)\n`,
  );
  return extraCpu / answers;
}

async function filterKeys(app, noun, n) {
  await focusSearch(app);
  await watch(app, "key", `^(?!${n} )\\d+ ${noun}`);
  let t0 = Date.now();
  await key(app, "7");
  const keyMs = (await painted(app, "key")) - t0;
  await watch(app, "back", `^${n} ${noun}`);
  t0 = Date.now();
  await key(app, "BackSpace");
  const backMs = (await painted(app, "back")) - t0;
  return [keyMs, backMs];
}

async function library(app, n, pages) {
  const r = {};
  let loadedAt = null;
  const line = `[OnDemand] Loaded ${n} tracks from ${pages} pages`;
  let text = "";
  const onData = (chunk) => {
    text += chunk;
    if (loadedAt === null && text.includes(line)) loadedAt = Date.now();
  };
  app.processes.driver.stdout.on("data", onData);
  await watch(app, "library", `^${n} Titel`);
  const fetchStart = Date.now();
  await clickText(app, "Mediathek");
  const at = await painted(app, "library");
  app.processes.driver.stdout.off("data", onData);
  if (loadedAt === null) throw new Error(`the program did not print "${line}"`);
  r.catalogue = loadedAt - fetchStart;
  r.libraryPaint = at - loadedAt;
  await sleep(500);
  r.libraryRss = webProcessRss(app);
  [r.libraryKey, r.libraryBack] = await filterKeys(app, "Titel", n);
  r.libraryPoll = await pollWork(app, trackTitle(0));
  await selectTab(app, "Eigene Musik");
  await watch(app, "return", `^${n} Titel`);
  const t0 = Date.now();
  await clickText(app, "Mediathek");
  r.libraryReturn = (await painted(app, "return")) - t0;
  return r;
}

async function ownFiles(app, n, folder) {
  const r = {};
  await selectTab(app, "Eigene Musik");
  await watch(app, "files", `^${n} Dateien`);
  await clickText(app, "Ordner");
  await answerFileDialog(app, "Musikordner wählen", folder);
  const answered = Date.now();
  r.filesPaint = (await painted(app, "files")) - answered;
  await sleep(500);
  r.filesRss = webProcessRss(app);
  [r.filesKey, r.filesBack] = await filterKeys(app, "Dateien", n);
  r.filesPoll = await pollWork(app, fileName(0, "flac"));

  // "Alle analysieren": the back end alone first, on files the run reaches late.
  const sample = [];
  for (let i = 0; i < analysed; i++)
    sample.push(
      join(folder, fileName(n - 2 - i, (n - 2 - i) % 2 ? "wav" : "flac")),
    );
  const alone = await app.driver.executeAsync(ANALYSE, [sample], 600_000);
  if (typeof alone !== "number")
    throw new Error(`analysis from the page failed: ${alone}`);
  await app.execute(PROGRESS);
  await clickText(app, "Alle analysieren");
  const progress = async (i) => {
    const end = Date.now() + 600_000;
    for (;;) {
      const seen = await app.execute("return window.__progress;");
      const hit = seen.find(([k]) => k >= i);
      if (hit) return hit;
      if (Date.now() > end)
        throw new Error(`"Analysiere ${i}/${n}..." not shown`);
      await sleep(100);
    }
  };
  // From the second file on: the first one's status follows the click.
  const [i0, t0] = await progress(2);
  const [i1, t1] = await progress(2 + analysed);
  r.perFile = (t1 - t0) / (i1 - i0);
  r.analysisAlone = alone;

  // An unanalysed row far down the list, clicked during the run.
  const sound = listenForSound();
  await sound.ready;
  const clickedAt = await app.execute(CLICK_AT, [
    fileName(n - 1, (n - 1) % 2 ? "wav" : "flac"),
  ]);
  if (clickedAt === null) throw new Error("the last row is not there");
  const heardAt = await Promise.race([
    sound.heard,
    sleep(60_000).then(() => NaN),
  ]);
  sound.stop();
  r.soundAfterClick = heardAt - clickedAt;
  return r;
}

// ---- the table

const s = (ms) => (Number.isFinite(ms) ? `${(ms / 1000).toFixed(2)} s` : "-");
const msText = (ms) => (Number.isFinite(ms) ? `${ms.toFixed(1)} ms` : "-");
const mb = (v) => (Number.isFinite(v) ? `${Math.round(v)} MB` : "-");

const rows = [
  [
    "own files: rows painted after the folder dialog's answer",
    (r) => s(r.filesPaint),
  ],
  [
    'own files: a key in "Suche..." until repainted / Backspace',
    (r) => `${s(r.filesKey)} / ${s(r.filesBack)}`,
  ],
  ["library: catalogue fetched (from the tab's click)", (r) => s(r.catalogue)],
  [
    "library: rows painted after the catalogue's answer",
    (r) => s(r.libraryPaint),
  ],
  [
    "library: a key until repainted / Backspace",
    (r) => `${s(r.libraryKey)} / ${s(r.libraryBack)}`,
  ],
  ["library: back from another tab", (r) => s(r.libraryReturn)],
  [
    "page work per position poll answer, own files / library",
    (r) => `${msText(r.filesPoll)} / ${msText(r.libraryPoll)}`,
  ],
  [
    '"Alle analysieren": time per file / the analysis alone',
    (r) => `${msText(r.perFile)} / ${msText(r.analysisAlone)}`,
  ],
  [
    '"Alle analysieren": page work per file beyond the analysis',
    (r) => msText(r.perFile - r.analysisAlone),
  ],
  [
    'an unanalysed row clicked during "Alle analysieren": sound at the sink',
    (r) => s(r.soundAfterClick),
  ],
  [
    "analysis cache at the start (entries for files elsewhere)",
    (r) => String(r.cached),
  ],
  [
    "web process resident memory, library / own files shown",
    (r) => `${mb(r.libraryRss)} / ${mb(r.filesRss)}`,
  ],
];

const work = mkdtempSync(join(tmpdir(), "velutone-bench-lists-"));
const station = await startStation();
const results = new Map();
try {
  for (const n of sizes) {
    process.stderr.write(
      `[bench] ${n} rows: making the folder and the catalogue\n`,
    );
    const dir = join(work, String(n));
    mkdirSync(dir);
    const folder = makeFolder(dir, n);
    const pages = await serveCatalogue(station, dir, n);
    const dataDir = join(dir, "data");
    const cached = await fillCache(dataDir, n);
    const app = await startApp({ dataDir });
    try {
      await app.driver.setTimeouts({ script: 600_000 });
      process.stderr.write(`[bench] ${n} rows: library\n`);
      const lib = await library(app, n, pages);
      process.stderr.write(`[bench] ${n} rows: own files\n`);
      const own = await ownFiles(app, n, folder);
      results.set(n, { ...lib, ...own, cached });
    } finally {
      await app.close();
      await station.control("catalogue-clear");
      rmSync(dir, { recursive: true, force: true });
    }
  }
} finally {
  await station.stop();
  rmSync(work, { recursive: true, force: true });
}

const header = [
  "measured through the window",
  ...[...results.keys()].map((n) => `${n.toLocaleString("en")} rows`),
];
console.log(`| ${header.join(" | ")} |`);
console.log(`|${header.map(() => "---").join("|")}|`);
for (const [label, cell] of rows)
  console.log(`| ${label} | ${[...results.values()].map(cell).join(" | ")} |`);
