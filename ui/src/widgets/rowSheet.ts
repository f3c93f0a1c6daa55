// The look of the list rows (library, own files, queue) and of the row menu's items, as rules of
// the document's one style sheet rather than inline styles: thousands of rows then share one
// computed style per kind of element, and the pointer effects are CSS :hover, with no listener
// and no state in any row. The values are the same theme keys the inline styles elsewhere use.
import { colors, fonts } from "../theme";

/** Class names of the row elements; `current`, `queued` and `busy` are the rows' flags. */
export const rowClass = {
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
  number: "vt-num",
  remove: "vt-remove",
  menuItem: "vt-menu-item",
} as const;

const c = rowClass;
const ellipsis = "white-space: nowrap; overflow: hidden; text-overflow: ellipsis;";

// The controls are plain inline elements drawn as the page's buttons were: the "+" and the "✕"
// in the web view's control font (what a button with no font of its own shows), no frame.
export const rowRules = `
.${c.row} { padding: 12px 20px; border-bottom: 1px solid ${colors.border}; cursor: pointer;
  display: flex; align-items: center; gap: 12px; background: transparent;
  transition: background 0.15s ease; }
.${c.row}:hover, .${c.row}.${c.current} { background: ${colors.surface}; }
.${c.row}[hidden], .${c.queueRow}[hidden] { display: none; }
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
.${c.add}.${c.queued} { color: ${colors.greenLight}; }
.${c.add}.${c.queued}, .${c.add}:hover { opacity: 1; }
.${c.analyse} { text-align: center; background: transparent; border: 1px solid ${colors.border};
  border-radius: 4px; padding: 6px 14px; font-size: 12px; font-family: ${fonts.mono};
  color: ${colors.green}; flex-shrink: 0; cursor: pointer; }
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

/** Adds the row rules to the document's style sheet in the head (made when there is none), once. */
export function installRowRules(doc: Document = document) {
  let sheet = doc.head.querySelector("style");
  if (sheet?.textContent?.includes(MARK)) return;
  if (!sheet) sheet = doc.head.appendChild(doc.createElement("style"));
  sheet.appendChild(doc.createTextNode(`${MARK}${rowRules}`));
}
