import type { JSX } from "preact";
import { colors, fonts, formatTime } from "../theme";
import { usePosition, type PositionStore } from "./position";

interface TransportBarProps<T> {
  currentTrack: T | null;
  /** The position record; the bar alone reads it, so a new record repaints the bar alone. */
  position: PositionStore;
  hasPrev: boolean;
  hasNext: boolean;
  onPrev: () => void;
  onStop: () => void;
  onNext: () => void;
  onSeek: (positionMs: number) => void;
  displayTitle: string;
  displaySub: string;
  /** Why the current track failed to start ("Fehler: …"), or null. */
  failure?: string | null;
}

const line: JSX.CSSProperties = {
  whiteSpace: "nowrap",
  overflow: "hidden",
  textOverflow: "ellipsis",
};

export function TransportBar<T>(props: TransportBarProps<T>) {
  const { hasPrev, hasNext } = props;
  const position = usePosition(props.position);
  if (!props.currentTrack) return null;
  const restartable = position !== null && position.position_ms > 3000;
  const time =
    position && `${formatTime(position.position_ms)} / ${formatTime(position.duration_ms)}`;
  const seek = (e: JSX.TargetedMouseEvent<HTMLDivElement>) => {
    const box = e.currentTarget.getBoundingClientRect();
    props.onSeek(Math.floor(((e.clientX - box.left) / box.width) * position!.duration_ms));
  };
  const skip = (enabled: boolean, lit: boolean): JSX.CSSProperties => ({
    background: "none",
    border: "none",
    fontSize: 18,
    padding: "4px 6px",
    color: lit ? colors.greenLight : colors.textDim,
    cursor: enabled ? "pointer" : "default",
  });
  return (
    <div
      style={{
        padding: "12px 20px",
        background: colors.surface,
        borderTop: `1px solid ${colors.border}`,
        borderBottom: `1px solid ${colors.border}`,
      }}
    >
      <div style={{ display: "flex", alignItems: "center", gap: 12 }}>
        <button
          disabled={!(hasPrev || restartable)}
          onClick={props.onPrev}
          style={skip(hasPrev || restartable, hasPrev)}
        >
          ⏮
        </button>
        <button
          onClick={props.onStop}
          style={{
            background: "none",
            border: `1px solid ${colors.green}`,
            color: colors.greenLight,
            padding: "6px 10px",
            borderRadius: 4,
            fontSize: 14,
            cursor: "pointer",
          }}
        >
          ■
        </button>
        <button disabled={!hasNext} onClick={props.onNext} style={skip(hasNext, hasNext)}>
          ⏭
        </button>
        <div style={{ flex: 1, minWidth: 0 }}>
          <div style={{ ...line, fontSize: 16, color: colors.text, fontFamily: fonts.ui }}>
            {props.displayTitle}
          </div>
          <div style={{ ...line, fontSize: 13, color: colors.textMuted }}>{props.displaySub}</div>
        </div>
        {time && (
          <div
            style={{
              fontSize: 13,
              color: colors.textDim,
              fontFamily: fonts.mono,
              whiteSpace: "nowrap",
              // As large as its text (every character of a monospaced font is 1ch wide), but
              // fixed: a new time then lays out this box alone, not the view's long list beside
              // the bar.
              width: `${time.length}ch`,
              height: "1lh",
              overflow: "hidden",
            }}
          >
            {time}
          </div>
        )}
      </div>
      {props.failure && (
        <div
          role="alert"
          style={{
            marginTop: 8,
            fontSize: 13,
            color: colors.danger,
            fontFamily: fonts.mono,
            overflowWrap: "anywhere",
          }}
        >
          {props.failure}
        </div>
      )}
      {position && position.duration_ms > 0 && (
        <div
          data-testid="progress"
          onClick={seek}
          style={{
            marginTop: 8,
            height: 3,
            background: colors.border,
            borderRadius: 2,
            cursor: "pointer",
            // Its size never comes from its fill (a block as wide as the bar, 3 px high): the
            // fill's moves then lay out this line alone, not the view's long list beside it.
            contain: "strict",
            overflow: "hidden",
          }}
        >
          {/* The fill is as wide as the line and moved left by the part still to play, so that
              its edge moves as a width would, while the web view's compositor animates the move
              on a layer of its own instead of the page laying out and painting the line in
              every frame. */}
          <div
            style={{
              height: "100%",
              transform: `translateX(${(position.position_ms / position.duration_ms) * 100 - 100}%)`,
              willChange: "transform",
              background: colors.greenLight,
              borderRadius: 2,
              transition: "transform 0.2s linear",
            }}
          />
        </div>
      )}
    </div>
  );
}
