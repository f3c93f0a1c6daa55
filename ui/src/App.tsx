import { useEffect, useState } from "preact/hooks";
import { call, type TagestonResult } from "./api";
import { column } from "./layout";
import { LocalView } from "./LocalView";
import { MediathekView } from "./MediathekView";
import { DEFAULT_HZ, effectiveHz as pitchInForce, parseCustomHz } from "./pitch";
import { readStored, storageKeys, writeStored } from "./storage";
import { StreamView } from "./StreamView";
import { TagestonPanel } from "./TagestonPanel";
import { colors, fonts } from "./theme";
import { SchumannToggle, StimmtonToggle } from "./Toggles";
import { UpdateBanner } from "./UpdateBanner";

export type TabId = "stream" | "mediathek" | "dateien";

export const tabItems: { id: TabId; label: string }[] = [
  { id: "stream", label: "Live Stream" },
  { id: "mediathek", label: "Mediathek" },
  { id: "dateien", label: "Eigene Musik" },
];

/** The tone of the day when the back end cannot give it: 428.7 Hz on today's UTC date. */
function fallbackTageston(): TagestonResult {
  return { hz: 428.7, cents_from_base: 0, date: new Date().toISOString().slice(0, 10) };
}

export function App() {
  const [tab, setTab] = useState<TabId>("stream");
  const [tageston, setTageston] = useState<TagestonResult | null>(null);
  const [mode, setMode] = useState(() => readStored(storageKeys.kammertonMode) || "tageston");
  const [customHz, setCustomHz] = useState(
    () => parseCustomHz(readStored(storageKeys.kammertonCustom)) ?? DEFAULT_HZ,
  );

  useEffect(() => {
    call("get_tageston").then(setTageston, () => setTageston(fallbackTageston()));
  }, []);

  const hz = pitchInForce(tageston, mode, customHz);
  const changeMode = (id: string) => {
    setMode(id);
    writeStored(storageKeys.kammertonMode, id);
  };
  const changeCustomHz = (value: number) => {
    setCustomHz(value);
    writeStored(storageKeys.kammertonCustom, String(value));
  };

  return (
    <div
      style={{
        // Exactly the window's height: the page itself never scrolls, only the views' lists do.
        height: "100vh",
        display: "flex",
        flexDirection: "column",
        background: colors.bgGradient,
        color: colors.text,
        fontFamily: fonts.display,
      }}
    >
      <UpdateBanner />
      <Wordmark />
      <TagestonPanel
        tageston={tageston}
        kammertonMode={mode}
        customHz={customHz}
        onModeChange={changeMode}
        onCustomHzChange={changeCustomHz}
      />
      <SchumannToggle />
      <StimmtonToggle effectiveHz={hz} />
      <TabBar active={tab} onSelect={setTab} />
      <div style={{ ...column, flex: "1 1 auto" }}>
        {tab === "stream" && <StreamView />}
        {tab === "mediathek" && <MediathekView tageston={tageston} effectiveHz={hz} />}
        {tab === "dateien" && <LocalView tageston={tageston} effectiveHz={hz} />}
      </div>
      {/* The last row of the window's column: on the bottom edge, with nothing beneath it. */}
      <div
        style={{
          flexShrink: 0,
          padding: "10px 0",
          textAlign: "center",
          fontSize: 11,
          letterSpacing: 5,
          textTransform: "uppercase",
          color: colors.textDim,
          background: "linear-gradient(transparent, rgba(10,12,15,0.95))",
        }}
      >
        The Orvenna Radio Network
      </div>
    </div>
  );
}

function Wordmark() {
  const fill = `linear-gradient(135deg, ${colors.greenLight}, ${colors.text}, ${colors.accent})`;
  return (
    <div style={{ textAlign: "center", padding: "24px 0 10px" }}>
      <div
        style={{
          fontSize: 22,
          letterSpacing: 8,
          textTransform: "uppercase",
          color: colors.green,
          marginBottom: 4,
        }}
      >
        Orvenna
      </div>
      <div
        style={{
          fontSize: 34,
          fontWeight: 300,
          letterSpacing: 3,
          background: fill,
          WebkitBackgroundClip: "text",
          backgroundClip: "text",
          WebkitTextFillColor: "transparent",
        }}
      >
        Velutone
      </div>
    </div>
  );
}

// 3 px, closing up below about 470 px of width so that the longest label still fits its third of
// the row on one line (each pixel of spacing less makes a label 12 px narrower).
const tabLetterSpacing = "clamp(0.5px, calc((100vw - 360px) / 36), 3px)";

export function TabBar({ active, onSelect }: { active: TabId; onSelect: (id: TabId) => void }) {
  return (
    <div style={{ display: "flex", borderBottom: `1px solid ${colors.border}` }}>
      {tabItems.map((item) => (
        <button
          key={item.id}
          onClick={() => onSelect(item.id)}
          style={{
            flex: 1,
            padding: "14px 0",
            background: "transparent",
            border: "none",
            borderBottom: `2px solid ${item.id === active ? colors.greenLight : "transparent"}`,
            fontSize: 14,
            letterSpacing: tabLetterSpacing,
            textTransform: "uppercase",
            fontFamily: fonts.ui,
            whiteSpace: "nowrap",
            color: item.id === active ? colors.greenLight : colors.textDim,
            transition: "color 0.3s ease, border-color 0.3s ease",
            cursor: "pointer",
          }}
        >
          {item.label}
        </button>
      ))}
    </div>
  );
}
