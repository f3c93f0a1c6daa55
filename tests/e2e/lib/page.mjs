// Reading and driving the page of a running app (see app.mjs): texts as the page wrote them
// (textContent, not the upper-cased rendering), clicks on the element that holds a text, and
// waiting for the page to reach a state.

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Finds the innermost element whose whole text is `text` (optionally within `selector`) and runs
// `action` on it in the page. Answers false when there is none.
const FIND = `
  const [text, selector] = arguments;
  const candidates = [...document.querySelectorAll(selector || "body *")];
  const el = candidates.reverse().find((e) => e.textContent === text);`;

/** The whole text of the page as written (before upper-casing). */
export function pageText(app) {
  return app.execute("return document.getElementById('root').textContent;");
}

/** Clicks the element whose text is `text`; fails when there is none. */
export async function clickText(app, text, selector = "") {
  const found = await app.execute(`${FIND} if (!el) return false; el.click(); return true;`, [
    text,
    selector,
  ]);
  if (!found) throw new Error(`no element reads ${JSON.stringify(text)}`);
}

/** Opens the right-click menu on the element whose text is `text`. */
export async function rightClickText(app, text) {
  const found = await app.execute(
    `${FIND} if (!el) return false;
     const box = el.getBoundingClientRect();
     el.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true,
       clientX: box.left + 5, clientY: box.top + 5 }));
     return true;`,
    [text, ""],
  );
  if (!found) throw new Error(`no element reads ${JSON.stringify(text)}`);
}

/** A computed style property of the element whose text is `text`. */
export function styleOf(app, text, property) {
  return app.execute(`${FIND} return el ? getComputedStyle(el)[arguments[2]] : null;`, [
    text,
    "",
    property,
  ]);
}

/** Waits until `check(value)` holds for `read()`, polling; fails with the last value. */
export async function waitUntil(read, check, { timeoutMs = 15_000, what = "condition" } = {}) {
  const end = Date.now() + timeoutMs;
  let value;
  for (;;) {
    value = await read();
    if (check(value)) return value;
    if (Date.now() > end)
      throw new Error(`${what} not reached in ${timeoutMs} ms; last: ${JSON.stringify(value)}`);
    await sleep(100);
  }
}

/** Clicks a tab and waits until it is drawn active (its colour is animated). */
export async function selectTab(app, label) {
  await clickText(app, label);
  await waitUntil(
    () => styleOf(app, label, "color"),
    (c) => c === "rgb(168, 212, 168)",
    { what: `tab ${label} drawn active` },
  );
}

/** Waits until the page's text contains `part`. */
export function waitForText(app, part, options = {}) {
  return waitUntil(
    () => pageText(app),
    (text) => text.includes(part),
    { what: `text ${JSON.stringify(part)}`, ...options },
  );
}

/** Today's UTC date as the page shows the tone of the day's date: DD.MM.YYYY. */
export function todayShown(now = new Date()) {
  return now.toISOString().slice(0, 10).split("-").reverse().join(".");
}

/**
 * Records, from now on, every text that `expression` (a script expression, by default the whole
 * page's text) reads after each change of the page, so that a state shown for a moment between
 * two polls of the test is seen too. `recordedTexts` answers them in order, the first being the
 * text at the call.
 */
export function recordTexts(app, expression = "document.getElementById('root').textContent") {
  return app.execute(
    `const read = new Function("return " + arguments[0]);
     window.__recorder?.disconnect();
     const seen = (window.__recorded = [read()]);
     window.__recorder = new MutationObserver(() => {
       const text = read();
       if (seen[seen.length - 1] !== text) seen.push(text);
     });
     window.__recorder.observe(document.getElementById("root"), {
       subtree: true, childList: true, characterData: true, attributes: true,
     });`,
    [expression],
  );
}

/** The texts recorded since `recordTexts`. */
export function recordedTexts(app) {
  return app.execute("return window.__recorded ?? [];");
}
