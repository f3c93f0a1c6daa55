import { useState } from "preact/hooks";

/** Hover state for the widgets' pointer effects: whether the pointer is over, and the handlers. */
export function useHover() {
  const [hovered, setHovered] = useState(false);
  return [
    hovered,
    { onMouseEnter: () => setHovered(true), onMouseLeave: () => setHovered(false) },
  ] as const;
}
