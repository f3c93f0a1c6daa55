// The concert pitch in force and the user's own pitch value.
import type { TagestonResult } from "./api";

export type KammertonMode = "tageston" | "432" | "custom";

/** The pitch used when no usable own value is given. */
export const DEFAULT_HZ = 432;

/** The own pitches that the page takes, in Hz (both ends included). */
export const CUSTOM_RANGE = { min: 400, max: 460 } as const;

/** A typed or stored pitch text with a comma read as the decimal sign ("440,5" is 440.5). */
const decimalText = (text: string | null) => (text ?? "").trim().replace(",", ".");

/**
 * The user's own pitch from a typed or stored text, read as a decimal number from the start of
 * the text (a comma counts as the decimal sign). A text that gives no number, or 0, means 432; a
 * number within `CUSTOM_RANGE` is taken as it is; any other number gives null and is not taken,
 * so the pitch in force stays one of the range (a number being typed, "4" on the way to "440",
 * never goes out).
 */
export function parseCustomHz(text: string | null): number | null {
  const hz = parseFloat(decimalText(text));
  if (!Number.isFinite(hz) || hz === 0) return DEFAULT_HZ;
  return hz >= CUSTOM_RANGE.min && hz <= CUSTOM_RANGE.max ? hz : null;
}

/**
 * Whether the own-pitch field shows its text as taken: a pitch of the range, 0 or an empty
 * field. A number outside the range is not, nor is a text that gives no number at all ("abc"),
 * although that one puts 432 in force.
 */
export function customTextTaken(text: string): boolean {
  const decimal = decimalText(text);
  if (decimal === "") return true;
  return Number.isFinite(parseFloat(decimal)) && parseCustomHz(text) !== null;
}

/** The number a typed text stands for as it is written, NaN for one that is no plain number. */
export const customTextValue = (text: string) => Number(decimalText(text));

/** The concert pitch in force: null until the tone of the day is known. */
export function effectiveHz(
  tageston: TagestonResult | null,
  mode: string,
  customHz: number,
): number | null {
  if (!tageston) return null;
  if (mode === "tageston") return tageston.hz;
  if (mode === "432") return 432;
  return customHz;
}
