import { useLayoutEffect, useRef, useState } from "preact/hooks";
import type { TagestonResult } from "./api";
import {
  CUSTOM_RANGE,
  customTextTaken,
  customTextValue,
  type KammertonMode,
  parseCustomHz,
} from "./pitch";
import { colors, fonts } from "./theme";

export const kammertonModes: { id: KammertonMode; label: string }[] = [
  { id: "tageston", label: "Tageston" },
  { id: "432", label: "432 Hz" },
  { id: "custom", label: "Eigener Wert" },
];

// 16 px between the items and 20 px at the sides, closing up together below about 440 px of width
// so that the row keeps to one line in mode "custom", its widest (about 330 px of items).
const modeGap = "clamp(6px, calc((100vw - 337px) * 16 / 104), 16px)";
const modeSidePadding = "clamp(8px, calc((100vw - 337px) * 20 / 104), 20px)";

const glow = "0 0 6px rgba(124, 168, 130, 0.4)";
const tint = "rgba(42, 58, 46, 0.25)";

interface Props {
  tageston: TagestonResult | null;
  kammertonMode: string;
  customHz: number;
  onModeChange: (mode: string) => void;
  onCustomHzChange: (hz: number) => void;
}

/** YYYY-MM-DD as DD.MM.YYYY; an empty or missing date gives an empty text. */
export const displayDate = (date: string | undefined) =>
  date ? date.split("-").reverse().join(".") : "";

export function TagestonPanel({ tageston, kammertonMode, customHz, ...props }: Props) {
  if (!tageston || !tageston.hz) return null;
  const own = kammertonMode !== "tageston";
  return (
    <div style={{ textAlign: "center", borderBottom: `1px solid ${colors.border}` }}>
      <div style={{ padding: "20px 0 12px" }}>
        <div
          style={{
            fontSize: 14,
            letterSpacing: 6,
            textTransform: "uppercase",
            color: colors.green,
            marginBottom: 6,
          }}
        >
          {`Tageston ${displayDate(tageston.date)}`}
        </div>
        <div
          style={{
            fontSize: 28,
            fontWeight: 200,
            letterSpacing: 2,
            fontFamily: fonts.display,
            color: colors.text,
          }}
        >
          {tageston.hz.toFixed(1)} <span style={{ fontSize: 22, color: colors.textMuted }}>Hz</span>
        </div>
      </div>
      <div
        style={{
          display: "flex",
          justifyContent: "center",
          alignItems: "center",
          gap: modeGap,
          padding: `6px ${modeSidePadding}`,
          borderTop: `1px solid ${colors.border}`,
          background: own ? tint : "transparent",
          transition: "background 0.4s ease",
        }}
      >
        {kammertonModes.map((m) => (
          <div
            key={m.id}
            onClick={() => props.onModeChange(m.id)}
            style={{ display: "flex", alignItems: "center", gap: 6, cursor: "pointer" }}
          >
            <Dot on={m.id === kammertonMode} />
            <span
              style={{
                fontSize: 10,
                letterSpacing: 3,
                textTransform: "uppercase",
                fontFamily: fonts.mono,
                whiteSpace: "nowrap",
                color: m.id === kammertonMode ? colors.textMuted : colors.textDim,
                transition: "color 0.4s ease",
              }}
            >
              {m.label}
            </span>
          </div>
        ))}
        {own && <div style={{ width: 1, height: 12, background: colors.border }} />}
        {own &&
          (kammertonMode === "custom" ? (
            <CustomField value={customHz} onChange={props.onCustomHzChange} />
          ) : (
            <span
              style={{
                fontSize: 10,
                fontFamily: fonts.mono,
                color: colors.accent,
                minWidth: 50,
                textAlign: "right",
              }}
            >
              432.0 Hz
            </span>
          ))}
      </div>
    </div>
  );
}

/** A round marker, lit with a glow while on. */
export function Dot({ on }: { on: boolean }) {
  return (
    <span
      style={{
        display: "inline-block",
        width: 5,
        height: 5,
        borderRadius: "50%",
        background: on ? colors.green : colors.textDim,
        boxShadow: on ? glow : "none",
      }}
    />
  );
}

function CustomField({ value, onChange }: { value: number; onChange: (hz: number) => void }) {
  // Left uncontrolled while the user types, so a half-typed number ("440.") is not overwritten.
  const field = useRef<HTMLInputElement>(null);
  // False while the field holds a text that is not taken: a number outside the range, or no
  // number at all. The pitch in force is then `value`.
  const [taken, setTaken] = useState(true);
  // A layout effect, so that a pitch set from outside reaches the field before the next edit
  // (a deferred effect would overwrite what the user typed meanwhile).
  useLayoutEffect(() => {
    const el = field.current!;
    if (parseCustomHz(el.value) !== value) el.value = String(value);
    setTaken(customTextTaken(el.value));
  }, [value]);
  const edit = () => {
    const text = field.current!.value;
    const hz = parseCustomHz(text);
    setTaken(customTextTaken(text));
    if (hz !== null) onChange(hz);
  };
  // What the user types stays while they type; a text that gives no pitch of its own (cleared,
  // 0) shows the pitch that it means once the field loses focus. A text that is not taken stays,
  // marked, until the next edit.
  const leave = () => {
    const el = field.current!;
    if (customTextTaken(el.value) && customTextValue(el.value) !== value) el.value = String(value);
  };
  return (
    <span style={{ display: "flex", alignItems: "center", gap: 3 }}>
      <input
        ref={field}
        // A text field, as a number field gives no text it cannot read and so reads "440,5" as
        // empty; the digits keyboard is asked for all the same.
        type="text"
        inputMode="decimal"
        aria-label="Eigener Wert in Hz"
        step="0.1"
        min={String(CUSTOM_RANGE.min)}
        max={String(CUSTOM_RANGE.max)}
        defaultValue={String(value)}
        onInput={edit}
        onBlur={leave}
        aria-invalid={!taken}
        style={{
          width: 44,
          fontSize: 10,
          fontFamily: fonts.mono,
          color: taken ? colors.accent : colors.danger,
          background: "transparent",
          textAlign: "right",
          border: "none",
          borderBottom: `1px solid ${taken ? colors.border : colors.danger}`,
          outline: "none",
          padding: 0,
        }}
      />
      <span style={{ fontSize: 10, fontFamily: fonts.mono, color: colors.textDim }}>Hz</span>
    </span>
  );
}
