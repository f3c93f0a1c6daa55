// Pieces that the library and own-music views lay out the same way.
import { Component, type ComponentChildren, type JSX, type VNode } from "preact";
import { useState } from "preact/hooks";
import { scrollList } from "../layout";
import { colors, fonts } from "../theme";
import { measureRowsOnce, rowClass } from "./rowSheet";

export type ListMode = "library" | "queue";

export function HeaderRow({ children }: { children: ComponentChildren }) {
  return (
    <div style={{ padding: "0 20px 10px", display: "flex", gap: 10, alignItems: "center" }}>
      {children}
    </div>
  );
}

export function SearchField({
  value,
  onInput,
}: {
  value: string;
  onInput: (text: string) => void;
}) {
  return (
    <input
      type="text"
      placeholder="Suche..."
      value={value}
      onInput={(e) => onInput(e.currentTarget.value)}
      style={{
        flex: 1,
        minWidth: 0,
        padding: "8px 12px",
        background: colors.surface,
        border: `1px solid ${colors.border}`,
        borderRadius: 4,
        color: colors.text,
        fontSize: 15,
        fontFamily: fonts.ui,
        outline: "none",
      }}
    />
  );
}

/** The list mode of a view and the switch between its two lists. */
export function useListMode() {
  const [mode, setMode] = useState<ListMode>("library");
  return [mode, () => setMode(mode === "library" ? "queue" : "library")] as const;
}

export const queueInfo = (queued: number) => `Warteschlange · ${queued} Titel`;

interface ListModeButtonProps {
  mode: ListMode;
  queued: number;
  onToggle: () => void;
}

export function ListModeButton({ mode, queued, onToggle }: ListModeButtonProps) {
  return (
    <button
      onClick={onToggle}
      style={{
        background: "none",
        border: `1px solid ${colors.border}`,
        borderRadius: 4,
        padding: "8px 12px",
        fontSize: 13,
        fontFamily: fonts.mono,
        color: mode === "queue" ? colors.greenLight : colors.textDim,
        cursor: "pointer",
      }}
    >
      {queued === 0 ? "☰" : `☰ ${queued}`}
    </button>
  );
}

export function InfoLine({ children }: { children: ComponentChildren }) {
  return (
    <div
      style={{
        fontSize: 14,
        fontFamily: fonts.mono,
        color: colors.textDim,
        padding: "0 20px 10px",
        display: "flex",
        // In a narrow window the status and the button go on to a line of their own, whole.
        flexWrap: "wrap",
        gap: "6px 12px",
        alignItems: "center",
      }}
    >
      {children}
    </div>
  );
}

interface ScrollBoxProps {
  children: ComponentChildren;
  onClick?: (e: JSX.TargetedMouseEvent<HTMLDivElement>) => void;
  onContextMenu?: (e: JSX.TargetedMouseEvent<HTMLDivElement>) => void;
}

// The rows are positioned boxes (their control sits at the right edge); left to the page, each of
// them would be painted and hit-tested as a layer of the page's own stacking order, so that every
// frame of an animation elsewhere (the transport bar's progress) went over all of them. Isolated,
// the scroll box holds its rows' layers itself and the page sees one.
const scrollBox: JSX.CSSProperties = { ...scrollList, isolation: "isolate" };

/** The scroll box of a list; the list's one click and right-click handler sits on it. */
export function ScrollBox({ children, onClick, onContextMenu }: ScrollBoxProps) {
  return (
    <div style={scrollBox} onClick={onClick} onContextMenu={onContextMenu}>
      {children}
    </div>
  );
}

/**
 * The search filter of a list: for a search text that is not blank, a test that keeps a track
 * when one of its searched fields contains the text, both lower-cased; null when the text is blank
 * and every track is shown. The lower-cased fields are kept per record, so that a key in the
 * search field goes over the whole list without lower-casing it again.
 */
export function searchFilter<T extends object>(
  search: string,
  fields: (t: T) => (string | null)[],
  lowered: WeakMap<T, string[]>,
): ((t: T) => boolean) | null {
  if (search.trim() === "") return null;
  const needle = search.toLowerCase();
  return (t) => {
    let low = lowered.get(t);
    if (!low) {
      low = fields(t).map((f) => (f ? f.toLowerCase() : ""));
      lowered.set(t, low);
    }
    return low.some((f) => f.includes(needle));
  };
}

/** A row's flags, as bits of one number: a list hands them to its rows in one typed array. */
export const rowFlag = { hidden: 1, current: 2, queued: 4, busy: 8 } as const;

/**
 * The flags of every row of `items`: hidden when `keep` rejects it, current when its identity is
 * `currentId`, queued when `queued` holds it, busy at `busy`; and how many rows are shown.
 */
export function rowFlags<T>(
  items: T[],
  keep: ((t: T) => boolean) | null,
  identity: (t: T) => string,
  currentId: string | undefined,
  queued: Set<string>,
  busy: number | null = null,
) {
  const flags = new Uint8Array(items.length);
  let shown = 0;
  for (let i = 0; i < items.length; i++) {
    const id = identity(items[i]);
    let f = 0;
    if (!keep || keep(items[i])) shown++;
    else f |= rowFlag.hidden;
    if (id === currentId) f |= rowFlag.current;
    if (queued.has(id)) f |= rowFlag.queued;
    if (i === busy) f |= rowFlag.busy;
    flags[i] = f;
  }
  return { flags, shown };
}

/**
 * A long list's row as markup, from its record, its index in the list and its flags (the hidden
 * flag among them). Texts go in through `escapeHtml`.
 */
export type RowMarkup<T> = (item: T, index: number, flags: number) => string;

const entities: Record<string, string> = {
  "&": "&amp;",
  "<": "&lt;",
  ">": "&gt;",
  '"': "&quot;",
  "'": "&#39;",
};

/** `text` as the text of an element or the value of a quoted attribute, nothing more. */
export const escapeHtml = (text: string) => text.replace(/[&<>"']/g, (ch) => entities[ch]);

/**
 * A row component that renders again only when one of its props is no longer the same value
 * (records compare by identity), so a change of one record or flag repaints only its own row.
 */
export function memoRow<P extends object>(render: (props: P) => VNode) {
  return class extends Component<P> {
    shouldComponentUpdate(next: P) {
      const now = this.props as Record<string, unknown>;
      for (const key in next) if (next[key] !== now[key]) return true;
      return false;
    }
    render() {
      return render(this.props);
    }
  };
}

/** Rows per block of a long list. */
const BLOCK_ROWS = 200;

interface RowBlockProps<T> {
  items: T[];
  flags: Uint8Array;
  start: number;
  end: number;
  row: RowMarkup<T>;
  /** The height of a shown row for this record (rowHeights). */
  height: (t: T) => number;
}

/**
 * A block of consecutive rows in a plain box. The rows are markup the web view parses, not
 * components: they hold no script objects, and the block's rows go with the block when the list
 * is left instead of waiting for the script heap's collector. Only a row whose record or flags
 * changed is made again; the search's flag the block sets on the rows themselves, so that a key in
 * the search field collapses and shows rows without making them again. The box keeps a change of
 * one row's height from laying out the others.
 */
class RowBlock<T> extends Component<RowBlockProps<T>> {
  box: HTMLDivElement | null = null;
  setBox = (box: HTMLDivElement | null) => {
    this.box = box;
  };

  shouldComponentUpdate(next: RowBlockProps<T>) {
    const now = this.props;
    if (next.row !== now.row || next.height !== now.height) return true;
    if (next.start !== now.start || next.end !== now.end) return true;
    let hiddenChanged = false;
    for (let i = next.start; i < next.end; i++) {
      if (next.items[i] !== now.items[i]) return true;
      const changed = next.flags[i] ^ now.flags[i];
      if (changed & ~rowFlag.hidden) return true;
      if (changed) hiddenChanged = true;
    }
    if (hiddenChanged) this.collapse(now, next);
    return false;
  }
  componentDidMount() {
    this.fill();
  }
  componentDidUpdate(before: RowBlockProps<T>) {
    const now = this.props;
    if (now.row !== before.row || now.start !== before.start || now.end !== before.end) {
      this.fill();
      return;
    }
    const changed = [];
    for (let i = now.start; i < now.end; i++)
      if (now.items[i] !== before.items[i] || now.flags[i] !== before.flags[i]) changed.push(i);
    // A list of new records (another folder, the same one scanned again) is made in one go.
    if (changed.length > (now.end - now.start) / 4) {
      this.fill();
      return;
    }
    const rows = this.box!.children;
    for (const i of changed) rows[i - now.start].outerHTML = now.row(now.items[i], i, now.flags[i]);
    this.size();
  }
  componentWillUnmount() {
    this.box!.textContent = "";
  }

  /** Makes every row of the block. */
  fill() {
    const { items, flags, start, end, row } = this.props;
    let markup = "";
    for (let i = start; i < end; i++) markup += row(items[i], i, flags[i]);
    this.box!.innerHTML = markup;
    this.size();
  }

  /** Collapses the rows the search now rejects and shows the ones it keeps again. */
  collapse(now: RowBlockProps<T>, next: RowBlockProps<T>) {
    const rows = this.box!.children;
    for (let i = next.start; i < next.end; i++) {
      if (!((next.flags[i] ^ now.flags[i]) & rowFlag.hidden)) continue;
      (rows[i - next.start] as HTMLElement).hidden = (next.flags[i] & rowFlag.hidden) !== 0;
    }
    this.size(next);
  }

  /** Gives the box the height of its shown rows, for the time the web view skips it. */
  size({ items, flags, start, end, height }: RowBlockProps<T> = this.props) {
    let px = 0;
    for (let i = start; i < end; i++) if (!(flags[i] & rowFlag.hidden)) px += height(items[i]);
    const size = `0 ${px}px`;
    const style = this.box!.style;
    if (style.getPropertyValue("contain-intrinsic-size") !== size)
      style.setProperty("contain-intrinsic-size", size);
  }

  render() {
    return <div class={rowClass.block} ref={this.setBox} />;
  }
}

/** Every row of `items`, in their order, made by `row` in blocks. */
export function RowBlocks<T>(props: Omit<RowBlockProps<T>, "start" | "end">) {
  measureRowsOnce();
  const blocks = [];
  for (let start = 0; start < props.items.length; start += BLOCK_ROWS) {
    const end = Math.min(props.items.length, start + BLOCK_ROWS);
    blocks.push(<RowBlock key={start} {...props} start={start} end={end} />);
  }
  return <>{blocks}</>;
}

/** Where a click in a list landed: the row's index in its list and the control hit, if any. */
export interface RowHit {
  index: number;
  control: string | null;
}

/**
 * The row (an element with `data-index`) and the control in it (`data-control`) that an event
 * inside a list's box hit; null outside every row. The lists take their clicks here, in one
 * handler per list, instead of a handler on every row.
 */
export function rowHit(e: Event): RowHit | null {
  const target = e.target;
  if (!(target instanceof Element)) return null;
  const row = target.closest<HTMLElement>("[data-index]");
  if (!row || !(e.currentTarget as Element | null)?.contains(row)) return null;
  const control = target.closest<HTMLElement>("[data-control]");
  return {
    index: Number(row.dataset.index),
    control: control && row.contains(control) ? control.dataset.control! : null,
  };
}

/** A row's "+" with its tooltip: queues the row's track (the list's handler sees "add"). */
export const addControl = (queued: boolean) =>
  `<span class="${classes(rowClass.add, { [rowClass.queued]: queued })}" ` +
  `title="Zur Warteschlange" role="button" data-control="add">+</span>`;

/** The start tag of a row: its classes, its index for the list's handler, hidden when so flagged. */
export const rowStart = (className: string, index: number, flags: number) =>
  `<div class="${className}" data-index="${index}"${flags & rowFlag.hidden ? " hidden" : ""}>`;

/** The class attribute of an element: its base class and each flag's class that is set. */
export const classes = (base: string, flags: Record<string, boolean>) =>
  Object.keys(flags).reduce((text, name) => (flags[name] ? `${text} ${name}` : text), base);

export const pitchText = (hz: number | null) => (hz === null ? "..." : hz.toFixed(1));
