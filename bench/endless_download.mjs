// Resident memory of the real program while a library track's body never ends: the loopback
// station serves the track's file over and over without a Content-Length, the page's row is
// clicked, and the program's resident memory (VmRSS, and VmHWM, its peak) is read every 200 ms
// until the download has stopped at its bound and a few seconds after. Prints one line per
// second and the peak. Run through bench/endless_download.sh (inside station.sh, with a sound
// server).
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startApp } from "../tests/e2e/lib/app.mjs";
import { LIBRARY_HZ } from "../tests/e2e/lib/library.mjs";
import { clickText, selectTab, waitForText } from "../tests/e2e/lib/page.mjs";
import { serveLibrary, startStation } from "../tests/e2e/lib/station.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const LIMIT_S = Number(process.env.ENDLESS_LIMIT_S ?? 120);

// {rss, hwm} of `pid` in MiB, or null once it has gone.
function memory(pid) {
  try {
    const status = readFileSync(`/proc/${pid}/status`, "utf8");
    const kib = (key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, "m").exec(status)?.[1] ?? 0);
    return { rss: kib("VmRSS") / 1024, hwm: kib("VmHWM") / 1024 };
  } catch {
    return null;
  }
}

const programPid = (app) =>
  app.pids().find((pid) => {
    try {
      return readFileSync(`/proc/${pid}/comm`, "utf8").startsWith("orvenna-velut");
    } catch {
      return false;
    }
  });

const work = mkdtempSync(join(tmpdir(), "velutone-endless-"));
const station = await startStation();
let app;
try {
  const track = { id: "ewig", title: "Endloser Ton", artist: "Quelle E", album: "", year: null };
  await serveLibrary(station, work, [{ ...track, hz: LIBRARY_HZ, seconds: 30 }]);
  await station.control("download ewig endless");
  app = await startApp();
  const pid = programPid(app);
  if (!pid) throw new Error("the program's process was not found");
  await selectTab(app, "Mediathek");
  await waitForText(app, "1 Titel · 428.7");
  const before = memory(pid);
  console.log(`before the click: rss ${before.rss.toFixed(0)} MiB`);
  const started = Date.now();
  await clickText(app, "Endloser Ton");
  let peak = before.rss;
  let boundAt = null;
  let lastPrint = 0;
  while (Date.now() - started < LIMIT_S * 1000) {
    const m = memory(pid);
    if (!m) throw new Error("the program has gone");
    peak = Math.max(peak, m.rss, m.hwm);
    const t = (Date.now() - started) / 1000;
    if (boundAt === null && app.output().includes("[OnDemand] Download: stopped at the bound")) {
      boundAt = t;
      console.log(`${t.toFixed(1)} s: the download stopped at its bound`);
    }
    if (t - lastPrint >= 1) {
      console.log(`${t.toFixed(1)} s: rss ${m.rss.toFixed(0)} MiB, peak ${m.hwm.toFixed(0)} MiB`);
      lastPrint = t;
    }
    if (boundAt !== null && t - boundAt > 5) break;
    await sleep(200);
  }
  const sent = station.lines.filter((l) => l.includes("download ewig closed"));
  console.log(`station: ${sent.join("; ") || "still sending"}`);
  console.log(
    `peak resident memory ${peak.toFixed(0)} MiB (${(peak / 1024).toFixed(2)} GiB) over ` +
      `${before.rss.toFixed(0)} MiB before; bound reached: ${boundAt !== null ? `${boundAt.toFixed(1)} s` : "no"}`,
  );
  const lines = app
    .output()
    .split("\n")
    .filter((l) => l.startsWith("[OnDemand]"));
  console.log(lines.slice(-6).join("\n"));
} finally {
  await app?.close();
  await station.stop();
  rmSync(work, { recursive: true, force: true });
}
