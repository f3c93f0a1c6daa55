import { scrollList } from "../layout";
import { colors, fonts } from "../theme";
import { classes, memoRow, rowHit } from "./controls";
import { rowClass } from "./rowSheet";

interface QueueListProps<T> {
  queue: T[];
  currentIndex: number;
  onPlay: (track: T, index: number) => void;
  onRemove: (index: number) => void;
  onClear: () => void;
  trackKey: (track: T) => string;
  trackTitle: (track: T) => string;
  trackSub: (track: T) => string;
}

export function QueueList<T>(props: QueueListProps<T>) {
  const { queue } = props;
  // One handler for all rows: a click on "✕" removes, anywhere else in a row plays.
  const onClick = (e: Event) => {
    const hit = rowHit(e);
    if (!hit) return;
    if (hit.control === "remove") props.onRemove(hit.index);
    else props.onPlay(queue[hit.index], hit.index);
  };
  return (
    <div style={scrollList} onClick={onClick}>
      {queue.length === 0 ? (
        <div style={{ textAlign: "center", padding: 32, color: colors.textDim, fontSize: 15 }}>
          Warteschlange ist leer
        </div>
      ) : (
        <>
          {queue.map((track, index) => (
            <QueueRow
              key={`${props.trackKey(track)}-${index}`}
              index={index}
              current={index === props.currentIndex}
              title={props.trackTitle(track)}
              sub={props.trackSub(track)}
            />
          ))}
          <div style={{ textAlign: "center", padding: "12px 20px" }}>
            <button
              onClick={props.onClear}
              style={{
                background: "none",
                border: "none",
                color: colors.textDim,
                fontSize: 13,
                fontFamily: fonts.mono,
                cursor: "pointer",
              }}
            >
              Warteschlange leeren
            </button>
          </div>
        </>
      )}
    </div>
  );
}

interface QueueRowProps {
  index: number;
  current: boolean;
  title: string;
  sub: string;
}

const QueueRow = memoRow(({ index, current, title, sub }: QueueRowProps) => (
  <div class={classes(rowClass.queueRow, { [rowClass.current]: current })} data-index={index}>
    <span class={rowClass.number}>{current ? "▶" : index + 1}</span>
    <div class={rowClass.text}>
      <div class={rowClass.title}>{title}</div>
      <div class={rowClass.sub}>{sub}</div>
    </div>
    <span class={rowClass.remove} role="button" data-control="remove">
      ✕
    </span>
  </div>
));
