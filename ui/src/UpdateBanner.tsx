import { useEffect, useState } from "preact/hooks";
import { checkForUpdate, relaunch, type Update } from "./api";
import { failureText } from "./failure";
import { colors, fonts } from "./theme";

type Status = null | "downloading" | "ready";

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
        display: "flex",
        justifyContent: "center",
        alignItems: "center",
        flexWrap: "wrap",
        gap: "4px 12px",
        padding: "8px 20px",
        background: "rgba(42, 58, 46, 0.4)",
        borderBottom: `1px solid ${colors.border}`,
      }}
    >
      <span
        style={{
          width: 5,
          height: 5,
          borderRadius: "50%",
          background: colors.accent,
          boxShadow: "0 0 6px rgba(212, 184, 136, 0.4)",
        }}
      />
      <span
        style={{
          fontSize: 10,
          fontFamily: fonts.mono,
          color: colors.textMuted,
          textTransform: "uppercase",
          letterSpacing: 3,
        }}
      >
        {message}
      </span>
      {status === null && (
        <>
          <button
            onClick={install}
            style={{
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
      {status === null && failure && (
        // On a line of its own below the offer.
        <span
          role="alert"
          style={{
            flexBasis: "100%",
            textAlign: "center",
            fontSize: 10,
            fontFamily: fonts.mono,
            color: colors.danger,
            overflowWrap: "anywhere",
          }}
        >
          {failure}
        </span>
      )}
    </div>
  );
}
