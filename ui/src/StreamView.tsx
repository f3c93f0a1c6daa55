import { useEffect, useState } from "preact/hooks";
import { call, listen, type NowPlaying } from "./api";
import { column, Gap } from "./layout";
import { colors, fonts } from "./theme";

/** The text of a rejection: the command's message string, or an error's message. */
const messageOf = (e: unknown) =>
  typeof e === "string" ? e : e instanceof Error ? e.message : String(e);

export function StreamView() {
  const [playing, setPlaying] = useState(false);
  const [status, setStatus] = useState("Bereit");
  const [song, setSong] = useState<NowPlaying | null>(null);

  useEffect(() => {
    let mounted = true;
    let unlisten: (() => void) | null = null;
    listen("now-playing", setSong).then(
      (stop) => (mounted ? (unlisten = stop) : stop()),
      () => {},
    );
    return () => {
      mounted = false;
      unlisten?.();
    };
  }, []);

  const toggle = async () => {
    if (playing) {
      try {
        await call("stop_stream");
      } catch (e) {
        console.error(e);
      }
      setPlaying(false);
      setStatus("Bereit");
      setSong(null);
      return;
    }
    setStatus("Verbinde...");
    try {
      await call("play_stream");
    } catch (e) {
      setStatus(`Fehler: ${messageOf(e)}`);
      setPlaying(false);
      return;
    }
    setPlaying(true);
    setStatus("Verbunden");
    try {
      const current = await call("get_now_playing");
      if (current) setSong(current);
    } catch {
      // The song then arrives with the next event.
    }
  };

  return (
    <div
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
        <div>
          <div style={{ fontSize: 19, color: colors.text, fontFamily: fonts.ui }}>{song.title}</div>
          <div style={{ fontSize: 16, color: colors.textMuted, marginTop: 4 }}>{song.artist}</div>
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
