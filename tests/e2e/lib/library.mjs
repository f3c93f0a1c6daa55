// The station's on-demand library as the end-to-end tests serve it and the page's library view
// as they drive it: tracks made with sox and served by the loopback station (station.mjs), the
// rows' "+" buttons, the tabs and the transport bar.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { clickText, styleOf, waitUntil } from "./page.mjs";

// The library's own concert pitch: its tracks are retuned from it to the pitch in force.
export const LIBRARY_HZ = 428.7;

// Writes `seconds` of a sine at `hz` to `file` (its type from the name).
export const sine = (file, hz, seconds, channels = 2) =>
  execFileSync(
    "sox",
    `-n -r 44100 -c ${channels} ${file} synth ${seconds} sine ${hz} gain -6`.split(" "),
    {
      stdio: "pipe",
    },
  );

// The text of the transport bar (the block around its "■"), or null while it is hidden.
export const transportText = (app) =>
  app.execute(
    `const stop = [...document.querySelectorAll("button")].find((b) => b.textContent === "■");
     return stop ? stop.parentElement.parentElement.textContent : null;`,
  );

// The transport bar's time in seconds ("0:02 / 0:04" gives [2, 4]), or null while none is shown.
export const timeOf = (text) => {
  const m = /(\d+):(\d\d) \/ (\d+):(\d\d)/.exec(text ?? "");
  return m ? [Number(m[1]) * 60 + Number(m[2]), Number(m[3]) * 60 + Number(m[4])] : null;
};

// Serves `tracks` ({id, title, artist, album, year, hz, seconds}: a sine each) as the station's
// on-demand library, on one catalogue page.
export async function serveLibrary(station, work, tracks) {
  const rows = [];
  for (const track of tracks) {
    const file = join(work, `${track.id}.flac`);
    sine(file, track.hz, track.seconds);
    await station.control(`track ${track.id} ${file}`);
    rows.push({
      track_id: track.id,
      download_url: `/ondemand/${track.id}`,
      media: {
        artist: track.artist,
        title: track.title,
        art: "",
        album: track.album,
        genre: "",
        custom_fields: { label: null, year: track.year, source: null },
      },
    });
  }
  const page = join(work, "catalogue-1.json");
  const total = rows.length;
  writeFileSync(page, JSON.stringify({ page: 1, per_page: 100, total, total_pages: 1, rows }));
  await station.control(`catalogue-page 1 200 ${page}`);
}

// Clicks the "+" of the library row titled `title`.
export async function addToQueue(app, title) {
  const added = await app.execute(
    `const title = [...document.querySelectorAll("div")].find((d) => d.textContent === arguments[0]);
     const add = title?.parentElement.parentElement.querySelector("button[title='Zur Warteschlange']");
     add?.click();
     return Boolean(add);`,
    [title],
  );
  assert.ok(added, `the row ${title} has its + button`);
}

// Clicks a tab and waits until it is drawn active (its colour is animated).
export async function selectTab(app, label) {
  await clickText(app, label);
  await waitUntil(
    () => styleOf(app, label, "color"),
    (c) => c === "rgb(168, 212, 168)",
    { what: `tab ${label} drawn active` },
  );
}
