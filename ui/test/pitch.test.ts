import { customTextTaken, effectiveHz, parseCustomHz } from "../src/pitch";

const tageston = { hz: 431.2, cents_from_base: 13, date: "2026-03-14" };

describe("parseCustomHz", () => {
  it.each([
    ["440.5", 440.5],
    // A comma is the decimal sign too.
    ["440,5", 440.5],
    [" 441,25 ", 441.25],
    ["441,", 441],
    ["432", 432],
    ["441Hz", 441],
    ["400", 400],
    ["460", 460],
    ["0", 432],
    ["", 432],
    ["abc", 432],
    [null, 432],
    ["Infinity", 432],
    ["1e400", 432],
    // Numbers outside the range are not taken: on the way to 440, 4 and 44 are not pitches.
    ["4", null],
    ["44", null],
    ["399.9", null],
    ["460.1", null],
    ["500.5", null],
    ["-5", null],
    ["-0.1", null],
    ["399,9", null],
  ])("%j gives %j", (text, hz) => {
    expect(parseCustomHz(text)).toBe(hz);
  });
});

describe("customTextTaken", () => {
  it.each([
    ["440.5", true],
    ["440,5", true],
    ["", true],
    ["  ", true],
    ["0", true],
    ["441Hz", true],
    // Not taken: outside the range, or no number at all (432 is then in force).
    ["399", false],
    ["461", false],
    ["4", false],
    ["abc", false],
    [",", false],
    ["Hz440", false],
    ["Infinity", false],
    ["1e400", false],
  ])("%j is taken: %j", (text, taken) => {
    expect(customTextTaken(text)).toBe(taken);
  });
});

describe("effectiveHz", () => {
  it.each([
    [null, "tageston", 440, null],
    [null, "432", 440, null],
    [tageston, "tageston", 440, 431.2],
    [tageston, "432", 440, 432],
    [tageston, "custom", 440.5, 440.5],
    [tageston, "something else", 445, 445],
  ])("%j in mode %s with custom %d is %j", (t, mode, custom, hz) => {
    expect(effectiveHz(t, mode, custom)).toBe(hz);
  });
});
