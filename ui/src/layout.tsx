// How the page shares the window's height: the root is exactly as high as the window, the rows
// above the tabs and the footer keep their height, and the view of the active tab gets the rest.
// Inside a view only its list scrolls; everything else keeps its height, and spacing gives way
// before anything is pushed under the footer.
import type { JSX } from "preact";

/** A column that takes at most the height left to it and hands that limit on to its children. */
export const column: JSX.CSSProperties = {
  display: "flex",
  flexDirection: "column",
  flex: "0 1 auto",
  minHeight: 0,
};

/** A list that is as high as its rows while they fit and scrolls once they do not. */
export const scrollList: JSX.CSSProperties = {
  flex: "0 1 auto",
  minHeight: 0,
  overflowY: "auto",
};

/**
 * Vertical space of `px` that shrinks down to a quarter of it when the window is too low, before
 * any other shrinking item of its column gives way (its shrink factor outweighs theirs).
 */
export function Gap({ px }: { px: number }) {
  return <div style={{ flex: `0 1000 ${px}px`, minHeight: Math.round(px / 4) }} />;
}
