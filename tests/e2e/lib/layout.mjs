// How the page of a running app (see app.mjs) lies in its window: what the page's scroll size is,
// which controls the footer covers, which labels broke onto a second line, and the pixels of a
// screenshot under an element. Keys are sent through WebDriver, so they arrive as real key events.

import assert from "node:assert/strict";
import { clickText, waitUntil } from "./page.mjs";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

// In the page: the footer, and the part of an element's box that can be seen (its box cut by every
// ancestor that clips its overflow, and by the window).
const VISIBLE = `
  const footer = [...document.querySelectorAll("div")].find(
    (d) => d.textContent === "The Orvenna Radio Network");
  const cut = (a, b) => ({ left: Math.max(a.left, b.left), top: Math.max(a.top, b.top),
    right: Math.min(a.right, b.right), bottom: Math.min(a.bottom, b.bottom) });
  const empty = (r) => r.right - r.left < 0.5 || r.bottom - r.top < 0.5;
  const visible = (el) => {
    let r = cut(el.getBoundingClientRect(), { left: 0, top: 0, right: innerWidth, bottom: innerHeight });
    for (let p = el.parentElement; p && p !== document.body; p = p.parentElement)
      if (getComputedStyle(p).overflowY !== "visible") r = cut(r, p.getBoundingClientRect());
    return empty(r) ? null : r;
  };
  const name = (el) => (el.textContent || el.value || el.tagName).trim().slice(0, 40);`;

/**
 * The page's geometry: window and scroll sizes, the footer's box, the controls and rows whose
 * visible part lies under the footer, the labels that take more than one line, and the texts in
 * `whole` that cannot be seen whole above the footer.
 */
export function layoutOf(app, whole = []) {
  return app.execute(
    `${VISIBLE}
     const f = footer.getBoundingClientRect();
     const controls = [...document.querySelectorAll("#root *")].filter((el) =>
       el !== footer && !footer.contains(el) &&
       (el.matches("button, input") || getComputedStyle(el).cursor === "pointer"));
     const covered = controls.filter((el) => {
       const r = visible(el);
       return r && !empty(cut(r, f));
     }).map(name);
     const lines = (el) => {
       const range = document.createRange();
       range.selectNodeContents(el);
       return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
     };
     const labels = [...document.querySelectorAll("button, span")].filter(
       (el) => el.children.length === 0 && el.textContent.trim() && lines(el) > 1).map(name);
     const hidden = arguments[0].filter((text) => {
       const el = [...document.querySelectorAll("#root *")].reverse().find((e) => e.textContent === text);
       if (!el) return true;
       const r = el.getBoundingClientRect(), v = visible(el);
       return !v || v.top > r.top + 0.5 || v.bottom < r.bottom - 0.5 || r.bottom > f.top + 0.5;
     });
     const root = document.documentElement;
     return { width: innerWidth, height: innerHeight, scrollWidth: root.scrollWidth,
       scrollHeight: root.scrollHeight,
       footer: { top: Math.round(f.top), bottom: Math.round(f.bottom), width: Math.round(f.width) },
       covered, wrapped: labels, hidden };`,
    [whole],
  );
}

/**
 * Scrolls the list holding the element whose text is `text` to its end, and answers whether that
 * element can then be seen whole and is what a click at its centre reaches.
 */
export function scrollToAndHit(app, text) {
  return app.execute(
    `${VISIBLE}
     const el = [...document.querySelectorAll("#root *")].reverse().find((e) => e.textContent === arguments[0]);
     if (!el) return { found: false };
     for (let p = el.parentElement; p; p = p.parentElement)
       if (getComputedStyle(p).overflowY === "auto") p.scrollTop = p.scrollHeight;
     const r = el.getBoundingClientRect(), v = visible(el);
     const seen = !!v && v.top <= r.top + 0.5 && v.bottom >= r.bottom - 0.5;
     const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
     return { found: true, seen, hit: !!hit && el.contains(hit), bottom: Math.round(r.bottom),
       footerTop: Math.round(footer.getBoundingClientRect().top) };`,
    [text],
  );
}

/** Scrolls every list of the page back to its start. */
export function scrollListsToTop(app) {
  return app.execute(
    `for (const el of document.querySelectorAll("#root *"))
       if (getComputedStyle(el).overflowY === "auto") el.scrollTop = 0;`,
  );
}

/** Finds the element for the CSS selector `css` (or an XPath) and answers its WebDriver reference. */
export async function findElement(app, css, using = "css selector") {
  const found = await app.driver.request("POST", app.driver.session("/element"), { using, value: css });
  return found[ELEMENT];
}

/** Types `text` into the element (focusing it first), as key events. */
export function sendKeys(app, element, text) {
  return app.driver.request("POST", app.driver.session(`/element/${element}/value`), { text });
}

/** Clicks the element as a pointer would (which moves the focus to it). */
export function clickElement(app, element) {
  return app.driver.request("POST", app.driver.session(`/element/${element}/click`), {});
}

/** WebDriver's keys for "select all" and "delete the selection". */
export const SELECT_ALL_AND_DELETE = "\uE009a\uE000\uE003";

/**
 * Makes the own value typed as `text` ("452", "440,5") the pitch in force through the page, as a
 * listener would: mode "Eigener Wert", the field cleared and `text` typed as key events. Waits
 * until the page has stored `hz` as the own pitch with the field showing `text` unmarked.
 */
export async function chooseOwnPitch(app, text, hz) {
  await clickText(app, "Eigener Wert");
  const field = await findElement(app, "input[inputmode=decimal]");
  await sendKeys(app, field, SELECT_ALL_AND_DELETE);
  await sendKeys(app, field, text);
  await waitUntil(
    () =>
      app.execute(
        `const el = document.querySelector("input[inputmode=decimal]");
         return [el.value, el.getAttribute("aria-invalid"),
                 localStorage.getItem("orvenna-velutone-kammerton-custom")];`,
      ),
    (seen) => seen[0] === text && seen[1] === "false" && seen[2] === String(hz),
    { what: `the own pitch ${text} taken as ${hz} Hz` },
  );
}

/**
 * The colour of each pixel of the PNG `png` (a screenshot of the window) in the box `rect` (window
 * pixels), as rows of [r, g, b], decoded by the page's own image decoder.
 */
export function pixelsIn(app, png, rect) {
  return app.driver.executeAsync(
    `const [data, rect, done] = arguments;
     const image = new Image();
     image.onload = () => {
       const canvas = document.createElement("canvas");
       canvas.width = image.width;
       canvas.height = image.height;
       const context = canvas.getContext("2d");
       context.drawImage(image, 0, 0);
       const scale = image.width / innerWidth;
       const x = Math.round(rect.left * scale), y = Math.round(rect.top * scale);
       const w = Math.round(rect.width * scale), h = Math.round(rect.height * scale);
       const px = context.getImageData(x, y, w, h).data;
       const rows = [];
       for (let j = 0; j < h; j++) {
         const row = [];
         for (let i = 0; i < w; i++) row.push([px[(j * w + i) * 4], px[(j * w + i) * 4 + 1], px[(j * w + i) * 4 + 2]]);
         rows.push(row);
       }
       done(rows);
     };
     image.onerror = () => done(null);
     image.src = "data:image/png;base64," + data;`,
    [png.toString("base64"), rect],
  );
}

/** Sets the window to `width` × `height` and waits until the page has taken the size. */
export async function resize(app, width, height) {
  const rect = await app.setWindowRect({ width, height });
  assert.deepEqual([rect.width, rect.height], [width, height]);
  await waitUntil(
    () => app.execute("return [innerWidth, innerHeight];"),
    ([w, h]) => w === width && h === height,
    { what: `the page at ${width}×${height}` },
  );
}

/**
 * Fails unless the page fits its window as it is now: as high and as wide as the window, the
 * footer on its bottom edge across it, no control or row under the footer, no label on two lines,
 * and each text of `whole` seen whole above the footer.
 */
export async function assertFits(app, what, whole = []) {
  const layout = await layoutOf(app, whole);
  const at = `${what} at ${layout.width}×${layout.height}: ${JSON.stringify(layout)}`;
  assert.equal(layout.scrollHeight, layout.height, `the page is as high as the window, ${at}`);
  assert.equal(layout.scrollWidth, layout.width, `the page is as wide as the window, ${at}`);
  assert.deepEqual([layout.footer.bottom, layout.footer.width], [layout.height, layout.width], at);
  assert.deepEqual(layout.covered, [], `nothing under the footer, ${at}`);
  assert.deepEqual(layout.wrapped, [], `no label on two lines, ${at}`);
  assert.deepEqual(layout.hidden, [], `seen whole, ${at}`);
  return layout;
}
