import { colors, fonts } from "./theme";

export function App() {
  return (
    <div
      style={{
        minHeight: "100vh",
        background: colors.bgGradient,
        color: colors.text,
        fontFamily: fonts.display,
      }}
    />
  );
}
