// Pieces that the library and own-music views lay out the same way.
import type { ComponentChildren, JSX } from "preact";
import { useState } from "preact/hooks";
import { scrollList } from "../layout";
import { colors, fonts } from "../theme";
import { useHover } from "./hover";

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

export function ScrollBox({ children }: { children: ComponentChildren }) {
  return <div style={scrollList}>{children}</div>;
}

interface LibraryRowProps {
  current: boolean;
  onClick: () => void;
  onContextMenu: (e: JSX.TargetedMouseEvent<HTMLElement>) => void;
  children: ComponentChildren;
}

/** A row of the library or file list, highlighted while current or under the pointer. */
export function LibraryRow({ current, onClick, onContextMenu, children }: LibraryRowProps) {
  const [hovered, hover] = useHover();
  return (
    <div
      {...hover}
      onClick={onClick}
      onContextMenu={onContextMenu}
      style={{
        padding: "12px 20px",
        borderBottom: `1px solid ${colors.border}`,
        cursor: "pointer",
        display: "flex",
        alignItems: "center",
        gap: 12,
        background: current || hovered ? colors.surface : "transparent",
        transition: "background 0.15s ease",
      }}
    >
      {children}
    </div>
  );
}

export const ellipsis: JSX.CSSProperties = {
  whiteSpace: "nowrap",
  overflow: "hidden",
  textOverflow: "ellipsis",
};

/** "+": queues the row's track; the click does not reach the row. */
export function AddButton({ queued, onAdd }: { queued: boolean; onAdd: () => void }) {
  const [hovered, hover] = useHover();
  return (
    <button
      {...hover}
      title="Zur Warteschlange"
      onClick={(e) => {
        e.stopPropagation();
        onAdd();
      }}
      style={{
        fontSize: 16,
        border: "none",
        background: "none",
        padding: "4px 8px",
        color: queued ? colors.greenLight : colors.textDim,
        opacity: queued || hovered ? 1 : 0.5,
        transition: "opacity 0.2s ease",
        cursor: "pointer",
      }}
    >
      +
    </button>
  );
}

/** Keeps the tracks whose searched fields contain the search text, ignoring case. */
export function filterBySearch<T>(
  tracks: T[],
  search: string,
  fields: (t: T) => (string | null)[],
) {
  if (search.trim() === "") return tracks;
  const needle = search.toLowerCase();
  return tracks.filter((t) => fields(t).some((f) => !!f && f.toLowerCase().includes(needle)));
}

export const pitchText = (hz: number | null) => (hz === null ? "..." : hz.toFixed(1));
