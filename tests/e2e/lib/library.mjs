// The page's library view as the end-to-end tests drive it: the rows' "+" buttons and the
// transport bar (the library itself is served by `serveLibrary` in station.mjs).
import assert from "node:assert/strict";

// The library's own concert pitch: its tracks are retuned from it to the pitch in force.
export const LIBRARY_HZ = 428.7;

// The pitch the retune tests retune to, chosen through the page as an own value: well away from
// the library's pitch and from 440 Hz (the local files' pitch), so that a track that is not
// retuned cannot pass. The tone of the day would not do: it lies within 1 Hz of either on some
// days, and outside its table's year it is the library's pitch itself.
export const RETUNE_HZ = 452;

// Fails unless `target` lies at least `apartHz` from each pitch of `sources`: a retune test whose
// target is that close to its source passes over a track that is not retuned.
export function assertRetunedAway(target, sources, apartHz = 5) {
  for (const source of sources)
    assert.ok(
      Math.abs(target - source) >= apartHz,
      `the retune target ${target} Hz lies within ${apartHz} Hz of the source pitch ${source} Hz`,
    );
}

// A script expression for the text of the transport bar (the block around its "■"), or null
// while it is hidden; `transportText` reads it, `recordTexts` (page.mjs) records it.
export const TRANSPORT_TEXT = `(() => {
  const stop = [...document.querySelectorAll("button")].find((b) => b.textContent === "■");
  return stop ? stop.parentElement.parentElement.textContent : null;
})()`;

export const transportText = (app) => app.execute(`return ${TRANSPORT_TEXT};`);

// The transport bar's time in seconds ("0:02 / 0:04" gives [2, 4]), or null while none is shown.
export const timeOf = (text) => {
  const m = /(\d+):(\d\d) \/ (\d+):(\d\d)/.exec(text ?? "");
  return m ? [Number(m[1]) * 60 + Number(m[2]), Number(m[3]) * 60 + Number(m[4])] : null;
};

// Clicks the "+" of the library row titled `title`.
export async function addToQueue(app, title) {
  const added = await app.execute(
    `const title = [...document.querySelectorAll("div")].find((d) => d.textContent === arguments[0]);
     const add = title?.parentElement.parentElement.querySelector("[title='Zur Warteschlange']");
     add?.click();
     return Boolean(add);`,
    [title],
  );
  assert.ok(added, `the row ${title} has its + button`);
}

// The failure text the page shows where the listener looks ("Fehler: …"), or null while none.
export const failureText = (app) =>
  app.execute(`return document.querySelector("[role='alert']")?.textContent ?? null;`);
