// The page's library view as the end-to-end tests drive it: the rows' "+" buttons and the
// transport bar (the library itself is served by `serveLibrary` in station.mjs).
import assert from "node:assert/strict";

// The library's own concert pitch: its tracks are retuned from it to the pitch in force.
export const LIBRARY_HZ = 428.7;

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
