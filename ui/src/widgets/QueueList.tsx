import { scrollList } from "../layout";
import { colors, fonts } from "../theme";
import { useHover } from "./hover";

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

const ellipsis = { whiteSpace: "nowrap", overflow: "hidden", textOverflow: "ellipsis" } as const;

export function QueueList<T>(props: QueueListProps<T>) {
  const { queue } = props;
  return (
    <div style={scrollList}>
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
              onPlay={() => props.onPlay(track, index)}
              onRemove={() => props.onRemove(index)}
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
  onPlay: () => void;
  onRemove: () => void;
}

function QueueRow({ index, current, title, sub, onPlay, onRemove }: QueueRowProps) {
  const [hovered, hover] = useHover();
  const [removeHovered, removeHover] = useHover();
  return (
    <div
      {...hover}
      onClick={onPlay}
      style={{
        padding: "10px 20px",
        cursor: "pointer",
        borderBottom: `1px solid ${colors.border}`,
        display: "flex",
        alignItems: "center",
        gap: 10,
        background: current || hovered ? colors.surface : "transparent",
        transition: "background 0.15s",
      }}
    >
      <span
        style={{
          width: 24,
          textAlign: "center",
          fontSize: 12,
          fontFamily: fonts.mono,
          color: current ? colors.greenLight : colors.textDim,
          fontWeight: current ? 700 : 400,
        }}
      >
        {current ? "▶" : index + 1}
      </span>
      <div style={{ flex: 1, minWidth: 0 }}>
        <div style={{ ...ellipsis, fontSize: 15, color: colors.text, fontFamily: fonts.ui }}>
          {title}
        </div>
        <div style={{ ...ellipsis, fontSize: 13, color: colors.textMuted }}>{sub}</div>
      </div>
      <button
        {...removeHover}
        onClick={(e) => {
          e.stopPropagation();
          onRemove();
        }}
        style={{
          background: "none",
          border: "none",
          color: colors.textDim,
          fontSize: 14,
          padding: "4px 8px",
          opacity: removeHovered ? 1 : 0.4,
          transition: "opacity 0.15s",
          cursor: "pointer",
        }}
      >
        ✕
      </button>
    </div>
  );
}
