import { useEffect, useState } from "preact/hooks";
import { call } from "./api";
import { followPitch, startTone, stopTone, useSounding } from "./sounding";
import { readStored, storageKeys, writeStored } from "./storage";
import { Dot } from "./TagestonPanel";
import { colors, fonts } from "./theme";

const RATE_POLL_MS = 2000;

interface ToggleRowProps {
  on: boolean;
  label: string;
  value: string;
  onClick: () => void;
}

function ToggleRow({ on, label, value, onClick }: ToggleRowProps) {
  const text = {
    fontSize: 10,
    fontFamily: fonts.mono,
    color: on ? colors.textMuted : colors.textDim,
    transition: "color 0.4s ease",
  };
  return (
    <div
      onClick={onClick}
      style={{
        cursor: "pointer",
        display: "flex",
        justifyContent: "center",
        alignItems: "center",
        gap: 10,
        padding: "6px 20px",
        background: on ? "rgba(42, 58, 46, 0.25)" : "transparent",
        borderBottom: `1px solid ${colors.border}`,
        transition: "background 0.4s ease",
      }}
    >
      <Dot on={on} />
      <span style={{ ...text, letterSpacing: 3, textTransform: "uppercase", whiteSpace: "pre" }}>
        {label}
      </span>
      <span style={{ ...text, minWidth: 50, textAlign: "right" }}>{value}</span>
    </div>
  );
}

export function SchumannToggle() {
  const [on, setOn] = useState(() => readStored(storageKeys.schumann) === "on");
  const [rate, setRate] = useState(7.83);
  const takeRate = (hz: number) => hz > 0 && setRate(hz);

  // Re-apply a stored "on": after a reload in a running application the back end's switch is
  // already on, so the first toggle turns it off and a second one turns it back on.
  useEffect(() => {
    if (!on) return;
    call("toggle_schumann").then(
      (nowOn) => {
        if (!nowOn) void call("toggle_schumann");
      },
      () => {},
    );
  }, []);

  useEffect(() => {
    if (!on) return;
    const timer = setInterval(() => call("get_schumann_hz").then(takeRate, () => {}), RATE_POLL_MS);
    return () => clearInterval(timer);
  }, [on]);

  const click = async () => {
    const nowOn = await call("toggle_schumann");
    setOn(nowOn);
    writeStored(storageKeys.schumann, nowOn ? "on" : "off");
    if (nowOn) call("get_schumann_hz").then(takeRate, () => {});
  };

  return (
    <ToggleRow
      on={on}
      label="Schumann Generator"
      value={on ? `${rate.toFixed(2)} Hz` : "—"}
      onClick={click}
    />
  );
}

export function StimmtonToggle({ effectiveHz }: { effectiveHz: number | null }) {
  const { toneHz } = useSounding();
  // While the tone sounds, a new pitch in force restarts it at that pitch.
  useEffect(() => followPitch(effectiveHz), [effectiveHz]);
  // Decided by what the row shows: a click while a start is under way starts again. Before the
  // tone of the day is known the host refuses the missing pitch; the row stays off. A failing
  // start or stop is not caught.
  const click = () => (toneHz !== null ? stopTone() : startTone(effectiveHz));
  return (
    <ToggleRow
      on={toneHz !== null}
      label="Stimmton  A4"
      value={toneHz !== null ? `${toneHz.toFixed(1)} Hz` : "—"}
      onClick={click}
    />
  );
}
