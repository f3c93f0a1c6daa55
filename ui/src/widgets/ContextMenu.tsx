import { useState } from "preact/hooks";
import type { JSX } from "preact";
import { colors } from "../theme";
import type { QueueStore } from "../stores";
import { rowHit } from "./controls";
import { rowClass } from "./rowSheet";

export interface MenuRecord<T> {
  track: T;
  x: number;
  y: number;
}

export interface MenuItem {
  label: string;
  action: () => void;
}

interface ContextMenuProps<T> {
  menu: MenuRecord<T> | null;
  onClose: () => void;
  items: MenuItem[];
}

export function ContextMenu<T>({ menu, onClose, items }: ContextMenuProps<T>) {
  if (!menu) return null;
  return (
    <>
      <div style={{ position: "fixed", inset: 0, zIndex: 99 }} onClick={onClose} />
      <div
        style={{
          position: "fixed",
          left: menu.x,
          top: menu.y,
          zIndex: 100,
          background: "#1a2820",
          border: `1px solid ${colors.border}`,
          borderRadius: 8,
          padding: 4,
          minWidth: 180,
          boxShadow: "0 8px 24px rgba(0,0,0,0.5)",
        }}
      >
        {items.map((item) => (
          <MenuButton key={item.label} item={item} />
        ))}
      </div>
    </>
  );
}

function MenuButton({ item }: { item: MenuItem }) {
  return (
    <button class={rowClass.menuItem} onClick={item.action}>
      {item.label}
    </button>
  );
}

/** The open row menu of a view and the right click that opens it near the pointer. */
export function useRowMenu<T>() {
  const [menu, setMenu] = useState<MenuRecord<T> | null>(null);
  const open = (e: JSX.TargetedMouseEvent<HTMLElement>, track: T) => {
    e.preventDefault();
    setMenu({
      track,
      x: Math.min(e.clientX, window.innerWidth - 190),
      y: Math.min(e.clientY, window.innerHeight - 140),
    });
  };
  /** The right-click handler of a list of `items`: opens the menu for the row it hit. */
  const openInList = (items: T[]) => (e: JSX.TargetedMouseEvent<HTMLElement>) => {
    const hit = rowHit(e);
    if (hit) open(e, items[hit.index]);
  };
  return { menu, open, openInList, close: () => setMenu(null) };
}

interface RowMenuProps<T> {
  menu: ReturnType<typeof useRowMenu<T>>;
  queue: QueueStore<T>;
  identity: (t: T) => string;
  play: (t: T) => void;
}

/** A view's row menu with the three queue entries. */
export function RowMenu<T>({ menu, queue, identity, play }: RowMenuProps<T>) {
  const open = menu.menu;
  return (
    <ContextMenu
      menu={open}
      onClose={menu.close}
      items={open ? queueMenuItems(open.track, queue, identity, play, menu.close) : []}
    />
  );
}

/** The three row-menu entries shared by the library views. */
export function queueMenuItems<T>(
  track: T,
  queue: QueueStore<T>,
  identity: (t: T) => string,
  play: (t: T) => void,
  close: () => void,
): MenuItem[] {
  return [
    {
      label: "Jetzt abspielen",
      action: () => {
        close();
        queue.playNow(track);
        play(track);
      },
    },
    {
      label: "Als nächstes",
      action: () => {
        close();
        queue.addToQueue(track);
        const { tracks, currentIndex } = queue.getState();
        const index = tracks.findIndex((t) => identity(t) === identity(track));
        if (index > currentIndex + 1) queue.move(index, currentIndex + 1);
      },
    },
    {
      label: "Zur Warteschlange",
      action: () => {
        close();
        queue.addToQueue(track);
      },
    },
  ];
}
