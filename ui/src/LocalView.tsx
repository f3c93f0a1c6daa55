import type { JSX } from "preact";
import { useRef, useState } from "preact/hooks";
import {
  call,
  pickFolder,
  type KammertonResult,
  type LocalTrack,
  type TagestonResult,
} from "./api";
import { analysisCache, useLocalQueue } from "./stores";
import { column } from "./layout";
import { colors, fonts } from "./theme";
import { RowMenu, useRowMenu } from "./widgets/ContextMenu";
import { QueueList } from "./widgets/QueueList";
import { TransportBar } from "./widgets/TransportBar";
import { usePlayer } from "./widgets/usePlayer";
import {
  AddButton,
  ellipsis,
  filterBySearch,
  HeaderRow,
  InfoLine,
  LibraryRow,
  ListModeButton,
  pitchText,
  queueInfo,
  ScrollBox,
  SearchField,
  useListMode,
} from "./widgets/controls";

/** How long "{count} analysiert" stays after a run of "Alle analysieren". */
const STATUS_CLEAR_MS = 3000;

const trackPath = (t: LocalTrack) => t.path;

interface Props {
  tageston: TagestonResult | null;
  effectiveHz: number | null;
}

export function LocalView({ effectiveHz }: Props) {
  const [state, queue] = useLocalQueue();
  // The file list in force is kept in a ref as well, for steps that read it after an await.
  const filesRef = useRef<LocalTrack[]>([]);
  const [files, setFilesState] = useState<LocalTrack[]>([]);
  const [search, setSearch] = useState("");
  const [scanning, setScanning] = useState(false);
  const [analysing, setAnalysing] = useState<number | null>(null);
  const [status, setStatus] = useState("");
  const [mode, toggleMode] = useListMode();
  const menu = useRowMenu<LocalTrack>();
  const hzRef = useRef(effectiveHz);
  hzRef.current = effectiveHz;

  const setFiles = (update: (files: LocalTrack[]) => LocalTrack[]) => {
    filesRef.current = update(filesRef.current);
    setFilesState(filesRef.current);
  };

  const chooseFolder = async () => {
    const folder = await pickFolder("Musikordner wählen");
    if (!folder) return;
    setScanning(true);
    try {
      const found = await call("scan_local_directory", { path: folder });
      setFiles(() =>
        found.map((t) => {
          const cached = analysisCache.get(t.path);
          return cached ? { ...t, kammerton: cached } : t;
        }),
      );
    } catch (e) {
      console.error("Scan:", e);
    } finally {
      setScanning(false);
    }
  };

  const analyse = async (file: LocalTrack, index: number): Promise<KammertonResult | null> => {
    setAnalysing(index);
    try {
      const result = await call("analyze_local_track", { path: file.path });
      analysisCache.set(file.path, result);
      setFiles((list) => list.map((f) => (f.path === file.path ? { ...f, kammerton: result } : f)));
      return result;
    } catch (e) {
      console.error("Analyze:", e);
      return null;
    } finally {
      setAnalysing(null);
    }
  };

  const analyseAll = async () => {
    setStatus("Analysiere...");
    const list = filesRef.current;
    let count = 0;
    for (let i = 0; i < list.length; i++) {
      if (list[i].kammerton) continue;
      setAnalysing(i);
      setStatus(`Analysiere ${i + 1}/${list.length}...`);
      await analyse(list[i], i);
      count++;
    }
    setAnalysing(null);
    setStatus(`${count} analysiert`);
    setTimeout(() => setStatus(""), STATUS_CLEAR_MS);
  };

  const play = async (track: LocalTrack) => {
    const index = filesRef.current.findIndex((f) => f.path === track.path);
    let analysis = track.kammerton ?? analysisCache.get(track.path);
    if (!analysis && index >= 0) {
      setStatus("Analysiere...");
      analysis = await analyse(filesRef.current[index], index);
      setStatus("");
    }
    // A played queue entry keeps its analysis; the store writes it with its next change.
    if (analysis && !track.kammerton) track.kammerton = analysis;
    try {
      await call("play_local_track", {
        path: track.path,
        sourceHz: analysis?.kammerton_hz ?? null,
        targetHz: hzRef.current,
      });
    } catch (e) {
      console.error("Local play:", e);
      throw e;
    }
  };
  const player = usePlayer({
    state,
    queue,
    identity: trackPath,
    commands: { position: "get_local_position", stop: "stop_local", seek: "seek_local" },
    play,
  });

  const { playNow } = player;
  const pitchLine = (t: LocalTrack) =>
    t.kammerton ? `${t.kammerton.kammerton_hz.toFixed(1)} Hz → ${pitchText(effectiveHz)} Hz` : "";
  const shown = filterBySearch(files, search, (t) => [t.filename]);
  const queuedPaths = new Set(state.tracks.map(trackPath));
  const current = player.current;
  const fileIndex = new Map(files.map((f, i) => [f.path, i]));
  const showAnalyseAll = mode === "library" && files.some((f) => !f.kammerton);

  return (
    <div style={{ ...column, padding: "16px 0" }}>
      <RowMenu menu={menu} queue={queue} identity={trackPath} play={player.play} />
      <HeaderRow>
        <button
          onClick={chooseFolder}
          style={{
            background: "transparent",
            border: `1px solid ${colors.green}`,
            borderRadius: 4,
            color: colors.greenLight,
            padding: "8px 16px",
            fontSize: 13,
            fontFamily: fonts.ui,
            textTransform: "uppercase",
            letterSpacing: 2,
            whiteSpace: "nowrap",
            cursor: "pointer",
          }}
        >
          {scanning ? "..." : "Ordner"}
        </button>
        <SearchField value={search} onInput={setSearch} />
        <ListModeButton mode={mode} queued={state.tracks.length} onToggle={toggleMode} />
      </HeaderRow>
      <InfoLine>
        <span>
          {mode === "library"
            ? `${shown.length} Dateien · Ziel: ${pitchText(effectiveHz)} Hz`
            : queueInfo(state.tracks.length)}
        </span>
        {status && <span style={{ color: colors.accent }}>{status}</span>}
        {showAnalyseAll && (
          <button
            disabled={analysing !== null}
            onClick={analyseAll}
            style={{
              background: "none",
              border: `1px solid ${colors.border}`,
              borderRadius: 3,
              color: colors.green,
              padding: "3px 10px",
              fontSize: 11,
              fontFamily: fonts.mono,
              cursor: "pointer",
            }}
          >
            Alle analysieren
          </button>
        )}
      </InfoLine>
      <TransportBar
        {...player.transport}
        displayTitle={current?.filename ?? ""}
        displaySub={current ? pitchLine(current) : ""}
      />
      {mode === "library" ? (
        <ScrollBox>
          {shown.map((file) => (
            <FileRow
              key={file.path}
              file={file}
              current={current?.path === file.path}
              queued={queuedPaths.has(file.path)}
              busy={analysing === fileIndex.get(file.path)}
              onPlay={() => {
                menu.close();
                playNow(file);
              }}
              onMenu={(e) => menu.open(e, file)}
              onAdd={() => {
                menu.close();
                queue.addToQueue(file);
              }}
              onAnalyse={() => void analyse(file, fileIndex.get(file.path)!)}
            />
          ))}
        </ScrollBox>
      ) : (
        <QueueList
          {...player.queueList}
          trackTitle={(t) => t.filename}
          trackSub={(t) => (t.kammerton ? pitchLine(t) : "Nicht analysiert")}
        />
      )}
    </div>
  );
}

interface FileRowProps {
  file: LocalTrack;
  current: boolean;
  queued: boolean;
  busy: boolean;
  onPlay: () => void;
  onMenu: (e: JSX.TargetedMouseEvent<HTMLElement>) => void;
  onAdd: () => void;
  onAnalyse: () => void;
}

function FileRow({ file, current, queued, busy, onPlay, onMenu, onAdd, onAnalyse }: FileRowProps) {
  const k = file.kammerton;
  return (
    <LibraryRow current={current} onClick={onPlay} onContextMenu={onMenu}>
      <div style={{ flex: 1, minWidth: 0 }}>
        <div style={{ display: "flex", gap: 8, alignItems: "center" }}>
          <span style={{ ...ellipsis, fontSize: 16, color: colors.text, fontFamily: fonts.ui }}>
            {file.filename}
          </span>
          {file.is_lossy_warning && (
            <span
              style={{
                fontSize: 10,
                fontFamily: fonts.mono,
                color: colors.danger,
                border: `1px solid ${colors.danger}`,
                borderRadius: 3,
                padding: "2px 6px",
                flexShrink: 0,
              }}
            >
              LOSSY
            </span>
          )}
        </div>
        {k && (
          <div style={{ fontSize: 13, fontFamily: fonts.mono, color: colors.green, marginTop: 2 }}>
            {`${k.kammerton_hz.toFixed(1)} Hz · ${k.nearest_tuning} · ${(k.confidence * 100).toFixed(0)}%`}
          </div>
        )}
      </div>
      {k ? (
        <AddButton queued={queued} onAdd={onAdd} />
      ) : (
        <button
          disabled={busy}
          onClick={(e) => {
            e.stopPropagation();
            onAnalyse();
          }}
          style={{
            background: "transparent",
            border: `1px solid ${colors.border}`,
            borderRadius: 4,
            padding: "6px 14px",
            fontSize: 12,
            fontFamily: fonts.mono,
            color: busy ? colors.textDim : colors.green,
            flexShrink: 0,
            cursor: busy ? "default" : "pointer",
          }}
        >
          {busy ? "..." : "Analyse"}
        </button>
      )}
    </LibraryRow>
  );
}
