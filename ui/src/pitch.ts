// The concert pitch in force and the user's own pitch value.
import type { TagestonResult } from "./api";

export type KammertonMode = "tageston" | "432" | "custom";

/** The pitch used when no usable own value is given. */
export const DEFAULT_HZ = 432;

/**
 * The user's own pitch from a typed or stored text, read as a decimal number from the start of
 * the text. Anything that is no positive finite number gives 432, so the pitch in force always
 * stays a positive frequency.
 */
export function parseCustomHz(text: string | null): number {
  const hz = parseFloat(text ?? "");
  return Number.isFinite(hz) && hz > 0 ? hz : DEFAULT_HZ;
}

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
