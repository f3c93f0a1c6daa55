import { useEffect, useState } from "preact/hooks";
import { checkForUpdate, relaunch, type Update } from "./api";
import { failureText } from "./failure";
import { colors, fonts } from "./theme";

type Status = null | "downloading" | "ready";

// 12 px between the items, 20 px at the sides and 3 px of letter spacing, closing up together
// below 440 px of width so that the offer keeps to one line down to the smallest window.
const gap = "clamp(6px, calc(6px + (100vw - 400px) * 6 / 40), 12px)";
const sidePadding = "clamp(8px, calc(8px + (100vw - 400px) * 12 / 40), 20px)";
const messageLetterSpacing = "clamp(2px, calc(2px + (100vw - 400px) / 40), 3px)";
// A text kept to one line, cut with an ellipsis.
const oneLine = { overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" } as const;

export function UpdateBanner() {
  const [update, setUpdate] = useState<Update | null>(null);
  const [status, setStatus] = useState<Status>(null);
  // Why the last installation failed, shown beside the offer until the next click.
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    let mounted = true;
    checkForUpdate().then(
      (offer) => mounted && offer && setUpdate(offer),
      () => {},
    );
    return () => {
      mounted = false;
    };
  }, []);

  if (!update) return null;

  const install = async () => {
    setStatus("downloading");
    setFailure(null);
    try {
      await update.downloadAndInstall((e) => e.event === "Finished" && setStatus("ready"));
      await relaunch();
    } catch (e) {
      console.error("Update failed:", e);
      setFailure(failureText(e));
      setStatus(null);
    }
  };

  const message =
    status === "downloading"
      ? "Wird heruntergeladen..."
      : status === "ready"
        ? "Neustart..."
        : `Update ${update.version} verfügbar`;
  return (
    <div
      style={{
        padding: `8px ${sidePadding}`,
        background: "rgba(42, 58, 46, 0.4)",
        borderBottom: `1px solid ${colors.border}`,
      }}
    >
      {/* The offer keeps to one line: in a narrow window its spacing closes up, then the message
          gives way with an ellipsis, so that the buttons stay beside it. */}
      <div style={{ display: "flex", justifyContent: "center", alignItems: "center", gap }}>
        <span
          style={{
            flexShrink: 0,
            width: 5,
            height: 5,
            borderRadius: "50%",
            background: colors.accent,
            boxShadow: "0 0 6px rgba(212, 184, 136, 0.4)",
          }}
        />
        <span
          title={message}
          style={{
            ...oneLine,
            minWidth: 0,
            fontSize: 10,
            fontFamily: fonts.mono,
            color: colors.textMuted,
            textTransform: "uppercase",
            letterSpacing: messageLetterSpacing,
          }}
        >
          {message}
        </span>
        {status === null && (
          <>
            <button
              onClick={install}
              style={{
                flexShrink: 0,
                background: "none",
                border: `1px solid ${colors.accent}`,
                borderRadius: 3,
                color: colors.accent,
                padding: "2px 10px",
                fontSize: 10,
                fontFamily: fonts.mono,
                textTransform: "uppercase",
                letterSpacing: 2,
                boxShadow: "none",
                transition: "all 0.3s ease",
                cursor: "pointer",
              }}
            >
              Aktualisieren
            </button>
            <button
              onClick={() => setUpdate(null)}
              style={{
                flexShrink: 0,
                background: "none",
                border: "none",
                color: colors.textDim,
                fontSize: 12,
                padding: "2px 6px",
                cursor: "pointer",
              }}
            >
              ✕
            </button>
          </>
        )}
      </div>
      {status === null && failure && (
        // One line below the offer, cut with an ellipsis when longer; whole as its tooltip.
        <div
          role="alert"
          title={failure}
          style={{
            ...oneLine,
            marginTop: 4,
            textAlign: "center",
            fontSize: 10,
            fontFamily: fonts.mono,
            color: colors.danger,
          }}
        >
          {failure}
        </div>
      )}
    </div>
  );
}
