import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { call, type NowPlaying } from "./api";
import { column, Gap } from "./layout";
import { startStream, stopStream, useSounding } from "./sounding";
import { colors, fonts } from "./theme";
import { useEvent } from "./useEvent";

// The status line of each phase of the stream (a failure adds its message).
const statusText = { idle: "Bereit", connecting: "Verbinde...", playing: "Verbunden" } as const;

export function StreamView() {
  const { stream } = useSounding();
  const playing = stream.phase === "playing";
  const status = stream.phase === "failed" ? `Fehler: ${stream.message}` : statusText[stream.phase];
  const [song, setSong] = useState<NowPlaying | null>(null);

  useEvent("now-playing", setSong);

  // The song on air; a null answer keeps what an event brought, a failure waits for the next.
  const fetchSong = () =>
    call("get_now_playing").then(
      (current) => current && setSong(current),
      () => {},
    );
  // Shown while the stream plays (after a tab switch): the song on air now.
  useEffect(() => {
    if (playing) void fetchSong();
  }, []);
  // A stream that went idle (stopped, or stopped by another start) takes its song along.
  useEffect(() => {
    if (stream.phase === "idle") setSong(null);
  }, [stream.phase]);

  const toggle = async () => {
    if (playing) {
      await stopStream();
      setSong(null);
    } else if (await startStream()) {
      await fetchSong();
    }
  };

  return (
    <div
      data-view="stream"
      style={{
        ...column,
        alignItems: "center",
        padding: "0 32px",
        textAlign: "center",
        // Only when even the shrunk spacing cannot make room (a long error text in a low window).
        overflowY: "auto",
      }}
    >
      <Gap px={32} />
      <div
        style={{
          fontSize: 18,
          color: colors.textMuted,
          fontFamily: fonts.display,
          fontStyle: "italic",
        }}
      >
        Gestimmt nach dem Klang des Tages
      </div>
      <Gap px={28} />
      <div style={{ fontSize: 15, color: colors.green, letterSpacing: 2 }}>{status}</div>
      <Gap px={20} />
      <button
        onClick={toggle}
        style={{
          width: 88,
          height: 88,
          borderRadius: "50%",
          fontSize: 30,
          color: colors.greenLight,
          background: playing ? colors.greenDark : "transparent",
          border: `2px solid ${playing ? colors.greenLight : colors.green}`,
          boxShadow: playing ? "0 0 30px rgba(124,168,130,0.15)" : "none",
          transition: "all 0.3s ease",
          cursor: "pointer",
          flexShrink: 0,
        }}
      >
        {playing ? "❚❚" : "▶"}
      </button>
      <Gap px={28} />
      {playing && song ? (
        // Gives way once the spacing has shrunk as far as it goes: the title then loses lines,
        // the artist none.
        <div style={column}>
          <SongTitle title={song.title} />
          <div style={{ fontSize: 16, color: colors.textMuted, marginTop: 4, flexShrink: 0 }}>
            {song.artist}
          </div>
        </div>
      ) : (
        <div style={{ fontSize: 14, color: colors.textDim, fontFamily: fonts.mono }}>
          Fertig gestimmt vom Server
        </div>
      )}
      <Gap px={32} />
    </div>
  );
}

/**
 * The song's title, whole while the view has room for it; in a window too low for all its lines
 * it keeps as many as fit, the last one ending in an ellipsis, and shows itself whole as the
 * element's tooltip.
 */
function SongTitle({ title }: { title: string }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = ref.current!;
    const fit = () => {
      // Measured uncut, in the height the column leaves it.
      el.style.display = "block";
      el.style.webkitLineClamp = "";
      if (el.scrollHeight <= el.clientHeight) return;
      const bottom = el.getBoundingClientRect().top + el.clientHeight + 0.5;
      const range = document.createRange();
      range.selectNodeContents(el);
      const lines = new Set(
        [...range.getClientRects()].filter((r) => r.bottom <= bottom).map((r) => Math.round(r.top)),
      ).size;
      el.style.display = "-webkit-box";
      el.style.webkitLineClamp = String(Math.max(1, lines));
    };
    fit();
    // The room of the view: its parent takes the height the window leaves to the active tab.
    const room = el.closest("[data-view]")?.parentElement;
    if (!room || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(fit);
    observer.observe(room);
    return () => observer.disconnect();
  }, [title]);
  return (
    <div
      ref={ref}
      title={title}
      style={{
        fontSize: 19,
        color: colors.text,
        fontFamily: fonts.ui,
        flex: "0 1 auto",
        // At least one line.
        minHeight: "1.2em",
        overflow: "hidden",
        WebkitBoxOrient: "vertical",
      }}
    >
      {title}
    </div>
  );
}
