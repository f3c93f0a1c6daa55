// The look of the list rows (library, own files, queue) and of the row menu's items, as rules of
// the document's one style sheet rather than inline styles: thousands of rows then share one
// computed style per kind of element, and the pointer effects are CSS :hover, with no listener
// and no state in any row. The values are the same theme keys the inline styles elsewhere use.
import { colors, fonts } from "../theme";

/** Class names of the row elements; `current`, `queued` and `busy` are the rows' flags. */
export const rowClass = {
  block: "vt-block",
  row: "vt-row",
  queueRow: "vt-qrow",
  current: "vt-current",
  text: "vt-text",
  title: "vt-title",
  sub: "vt-sub",
  nameLine: "vt-name",
  filename: "vt-filename",
  lossy: "vt-lossy",
  pitch: "vt-pitch",
  add: "vt-add",
  queued: "vt-queued",
  analyse: "vt-analyse",
  busy: "vt-busy",
  pending: "vt-pending",
  number: "vt-num",
  remove: "vt-remove",
  menuItem: "vt-menu-item",
} as const;

const c = rowClass;
const ellipsis = "white-space: nowrap; overflow: hidden; text-overflow: ellipsis;";

// A row is a plain block: its control ("+" or "Analyse") is placed at the right edge, centred on
// the row's height, and the text keeps the control's measured width and the 12 px gap free, which
// lays out as the row of a text block taking the free width beside its control would (a flex row
// per row costs several times as much to lay out, a floated control makes every row below a
// changed one lay out again). The controls are drawn as the page's buttons were: "+" and "✕" in
// the web view's control font, what a button with no font of its own shows, no frame.
export const rowRules = `
.${c.row} { position: relative; padding: 12px 20px; border-bottom: 1px solid ${colors.border};
  cursor: pointer; background: transparent; transition: background 0.15s ease; }
.${c.row}:hover, .${c.row}.${c.current} { background: ${colors.surface}; }
.${c.row}[hidden], .${c.queueRow}[hidden] { display: none; }
.${c.block} { content-visibility: auto; }
.${c.row} > .${c.text} { margin-right: calc(var(--vt-add-w) + 12px); }
.${c.pending} > .${c.text} { margin-right: calc(var(--vt-analyse-w) + 12px);
  min-height: var(--vt-analyse-h); padding-top: calc((var(--vt-analyse-h) - var(--vt-name-h)) / 2); }
.${c.pending}.${c.busy} > .${c.text} { margin-right: calc(var(--vt-busy-w) + 12px); }
.${c.text} { flex: 1; min-width: 0; }
.${c.title} { ${ellipsis} font-size: 17px; color: ${colors.text}; font-family: ${fonts.ui}; }
.${c.sub} { ${ellipsis} font-size: 14px; color: ${colors.textMuted}; }
.${c.nameLine} { display: flex; gap: 8px; align-items: center; }
.${c.filename} { ${ellipsis} font-size: 16px; color: ${colors.text}; font-family: ${fonts.ui}; }
.${c.lossy} { font-size: 10px; font-family: ${fonts.mono}; color: ${colors.danger};
  border: 1px solid ${colors.danger}; border-radius: 3px; padding: 2px 6px; flex-shrink: 0; }
.${c.pitch} { font-size: 13px; font-family: ${fonts.mono}; color: ${colors.green}; margin-top: 2px; }
.${c.add} { font: -webkit-small-control; font-size: 16px; text-align: center; padding: 4px 8px;
  color: ${colors.textDim}; opacity: 0.5; transition: opacity 0.2s ease; cursor: pointer; }
.${c.row} > .${c.add} { position: absolute; right: 20px; top: calc(50% - var(--vt-add-h) / 2); }
.${c.add}.${c.queued} { color: ${colors.greenLight}; }
.${c.add}.${c.queued}, .${c.add}:hover { opacity: 1; }
.${c.analyse} { text-align: center; background: transparent; border: 1px solid ${colors.border};
  border-radius: 4px; padding: 6px 14px; font-size: 12px; font-family: ${fonts.mono};
  color: ${colors.green}; cursor: pointer; }
.${c.row} > .${c.analyse} { position: absolute; right: 20px;
  top: calc(50% - var(--vt-analyse-h) / 2); }
.${c.analyse}.${c.busy} { color: ${colors.textDim}; cursor: default; }
.${c.queueRow} { padding: 10px 20px; cursor: pointer; border-bottom: 1px solid ${colors.border};
  display: flex; align-items: center; gap: 10px; background: transparent;
  transition: background 0.15s; }
.${c.queueRow}:hover, .${c.queueRow}.${c.current} { background: ${colors.surface}; }
.${c.number} { width: 24px; text-align: center; font-size: 12px; font-family: ${fonts.mono};
  color: ${colors.textDim}; font-weight: 400; }
.${c.current} > .${c.number} { color: ${colors.greenLight}; font-weight: 700; }
.${c.queueRow} .${c.title} { font-size: 15px; }
.${c.queueRow} .${c.sub} { font-size: 13px; }
.${c.remove} { font: -webkit-small-control; font-size: 14px; text-align: center; padding: 4px 8px;
  color: ${colors.textDim}; opacity: 0.4; transition: opacity 0.15s; cursor: pointer; }
.${c.remove}:hover { opacity: 1; }
.${c.menuItem} { display: block; width: 100%; padding: 10px 14px; background: none; border: none;
  color: ${colors.text}; font-size: 14px; font-family: ${fonts.ui}; text-align: left;
  border-radius: 5px; }
.${c.menuItem}:hover { background: ${colors.surface}; }
`;

const MARK = "/* list rows */";
// A long list's rows come in blocks (controls.tsx) whose rendering the web view skips while they
// are out of the scroll box's sight: a change of one row, a key in the search or the list shown
// again then lays out and paints what can be seen, not every row. Every row is in the document
// all the same; a skipped block takes the height its rows will have (rowHeights).

/**
 * Measures the controls and the file name's line once their fonts are known, and hands the sizes
 * to the row rules as custom properties of the document.
 */
function measureControls(doc: Document) {
  const probe = doc.createElement("div");
  probe.className = c.row;
  probe.style.cssText = "position: absolute; visibility: hidden; left: 0; top: 0; width: 600px;";
  probe.innerHTML =
    `<div class="${c.filename}">Ag</div><span class="${c.add}">+</span>` +
    `<span class="${c.analyse}">Analyse</span><span class="${c.analyse} ${c.busy}">...</span>`;
  doc.body.appendChild(probe);
  const [name, add, analyse, busy] = [...probe.children].map((e) => e.getBoundingClientRect());
  probe.remove();
  const root = doc.documentElement.style;
  for (const [property, px] of [
    ["--vt-name-h", name.height],
    ["--vt-add-w", add.width],
    ["--vt-add-h", add.height],
    ["--vt-analyse-w", analyse.width],
    ["--vt-analyse-h", analyse.height],
    ["--vt-busy-w", busy.width],
  ] as const)
    root.setProperty(property, `${px}px`);
  measureRows(doc);
}

/**
 * The height of a shown row of each kind, as the rules lay it out: a library row, a file row with
 * its analysis and one still without. The blocks of a long list give their height from these.
 */
export const rowHeights = { track: 0, file: 0, pending: 0 };

function measureRows(doc: Document) {
  const probe = doc.createElement("div");
  probe.style.cssText = "position: absolute; visibility: hidden; left: 0; top: 0; width: 600px;";
  const text = (lines: string[]) =>
    `<div class="${c.text}">${lines.map((l) => `<div class="${l}">Ag</div>`).join("")}</div>`;
  probe.innerHTML =
    `<div class="${c.row}">${text([c.title, c.sub])}<span class="${c.add}">+</span></div>` +
    `<div class="${c.row}">${text([c.filename, c.pitch])}<span class="${c.add}">+</span></div>` +
    `<div class="${c.row} ${c.pending}">${text([c.filename])}` +
    `<span class="${c.analyse}">Analyse</span></div>`;
  doc.body.appendChild(probe);
  const [track, file, pending] = [...probe.children].map((e) => e.getBoundingClientRect().height);
  probe.remove();
  Object.assign(rowHeights, { track, file, pending });
}

let measured = false;

/**
 * Measures the controls and rows for the row rules the first time a list is shown (while the
 * page starts, its style sheets may not all be in force yet), and again whenever a font has
 * loaded.
 */
export function measureRowsOnce(doc: Document = document) {
  if (measured) return;
  measured = true;
  measureControls(doc);
  doc.fonts?.addEventListener("loadingdone", () => measureControls(doc));
}

/** Adds the row rules to the document's style sheet in the head (made when there is none), once. */
export function installRowRules(doc: Document = document) {
  let sheet = doc.head.querySelector("style");
  if (sheet?.textContent?.includes(MARK)) return;
  if (!sheet) sheet = doc.head.appendChild(doc.createElement("style"));
  sheet.appendChild(doc.createTextNode(`${MARK}${rowRules}`));
}
