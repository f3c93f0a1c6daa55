import { formatTime } from "../src/theme";

describe("formatTime", () => {
  it.each([
    [0, "0:00"],
    [undefined, "0:00"],
    [NaN, "0:00"],
    [59999, "0:59"],
    [60000, "1:00"],
    [3725000, "62:05"],
  ])("%s ms reads %s", (ms, text) => {
    expect(formatTime(ms)).toBe(text);
  });
});
