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
  addControl,
  classes,
  HeaderRow,
  InfoLine,
  ListModeButton,
  escapeHtml,
  pitchText,
  queueInfo,
  rowFlag,
  rowFlags,
  rowHit,
  RowBlocks,
  rowStart,
  ScrollBox,
  SearchField,
  searchFilter,
  useListMode,
} from "./widgets/controls";
import { rowClass, rowHeights } from "./widgets/rowSheet";

/** How long "{count} analysiert" stays after a run of "Alle analysieren". */
const STATUS_CLEAR_MS = 3000;

const trackPath = (t: LocalTrack) => t.path;
const searched = (t: LocalTrack) => [t.filename];
const lowered = new WeakMap<LocalTrack, string[]>();
const fileHeight = (t: LocalTrack) => (t.kammerton ? rowHeights.file : rowHeights.pending);

interface Props {
  tageston: TagestonResult | null;
  effectiveHz: number | null;
}

export function LocalView({ effectiveHz }: Props) {
  const [state, queue] = useLocalQueue();
  // The file list in force is kept in a ref as well, for steps that read it after an await, with
  // the index of each path in it (an analysis changes records, never paths or their order).
  const filesRef = useRef<LocalTrack[]>([]);
  const indexRef = useRef(new Map<string, number>());
  const [files, setFilesState] = useState<LocalTrack[]>([]);
  const [search, setSearch] = useState("");
  const [scanning, setScanning] = useState(false);
  const [analysing, setAnalysing] = useState<number | null>(null);
  const [status, setStatus] = useState("");
  const [mode, toggleMode] = useListMode();
  const menu = useRowMenu<LocalTrack>();
  const hzRef = useRef(effectiveHz);
  hzRef.current = effectiveHz;

  const setFiles = (list: LocalTrack[]) => {
    filesRef.current = list;
    setFilesState(list);
  };

  const chooseFolder = async () => {
    const folder = await pickFolder("Musikordner wählen");
    if (!folder) return;
    setScanning(true);
    try {
      const found = await call("scan_local_directory", { path: folder });
      indexRef.current = new Map(found.map((t, i) => [t.path, i]));
      setFiles(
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

  /** Asks the back end for the analysis of `file` and stores it in the cache; null on failure. */
  const fetchAnalysis = async (file: LocalTrack): Promise<KammertonResult | null> => {
    try {
      const result = await call("analyze_local_track", { path: file.path });
      analysisCache.set(file.path, result);
      return result;
    } catch (e) {
      console.error("Analyze:", e);
      return null;
    }
  };

  /** Gives the row of `path` in the list in force the analysis `result`; every other row stays. */
  const patchRow = (path: string, result: KammertonResult | null) => {
    const index = indexRef.current.get(path);
    if (result === null || index === undefined) return;
    const list = filesRef.current.slice();
    list[index] = { ...list[index], kammerton: result };
    setFiles(list);
  };

  const analyse = async (file: LocalTrack, index: number): Promise<KammertonResult | null> => {
    setAnalysing(index);
    const result = await fetchAnalysis(file);
    patchRow(file.path, result);
    setAnalysing(null);
    return result;
  };

  const analyseAll = async () => {
    setStatus("Analysiere...");
    const list = filesRef.current;
    let count = 0;
    for (let i = 0; i < list.length; i++) {
      if (list[i].kammerton) continue;
      // Set together with the previous file's result, so that each file costs one render.
      setAnalysing(i);
      setStatus(`Analysiere ${i + 1}/${list.length}...`);
      patchRow(list[i].path, await fetchAnalysis(list[i]));
      count++;
    }
    setAnalysing(null);
    setStatus(`${count} analysiert`);
    setTimeout(() => setStatus(""), STATUS_CLEAR_MS);
  };

  const play = async (track: LocalTrack) => {
    const index = indexRef.current.get(track.path);
    let analysis = track.kammerton ?? analysisCache.get(track.path);
    if (!analysis && index !== undefined) {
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
  const current = player.current;
  // Every file has its row; those the search rejects stay mounted, collapsed.
  const { flags, shown: shownCount } = rowFlags(
    files,
    searchFilter(search, searched, lowered),
    trackPath,
    current?.path,
    new Set(state.tracks.map(trackPath)),
    analysing,
  );
  const showAnalyseAll = mode === "library" && files.some((f) => !f.kammerton);
  const onRowClick = (e: Event) => {
    const hit = rowHit(e);
    if (!hit) return;
    const file = files[hit.index];
    // The busy "Analyse" takes its click and does nothing, as a disabled button would.
    if (hit.control === "analyse") {
      if (analysing !== hit.index) void analyse(file, hit.index);
      return;
    }
    menu.close();
    if (hit.control === "add") queue.addToQueue(file);
    else playNow(file);
  };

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
            ? `${shownCount} Dateien · Ziel: ${pitchText(effectiveHz)} Hz`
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
        <ScrollBox onClick={onRowClick} onContextMenu={menu.openInList(files)}>
          <RowBlocks items={files} flags={flags} row={fileRow} height={fileHeight} />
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

/** A file row: name, "LOSSY", the analysis, and "+" or "Analyse"; the list's handler reads its index. */
function fileRow(file: LocalTrack, index: number, flags: number) {
  const busy = !!(flags & rowFlag.busy);
  const k = file.kammerton;
  const row = classes(rowClass.row, {
    [rowClass.current]: !!(flags & rowFlag.current),
    [rowClass.pending]: !k,
    [rowClass.busy]: !k && busy,
  });
  const name = escapeHtml(file.filename);
  const nameLine = file.is_lossy_warning
    ? `<div class="${rowClass.nameLine}"><span class="${rowClass.filename}">${name}</span>` +
      `<span class="${rowClass.lossy}">LOSSY</span></div>`
    : `<div class="${rowClass.filename}">${name}</div>`;
  const pitch = k
    ? `<div class="${rowClass.pitch}">${escapeHtml(
        `${k.kammerton_hz.toFixed(1)} Hz · ${k.nearest_tuning} · ${(k.confidence * 100).toFixed(0)}%`,
      )}</div>`
    : "";
  const control = k
    ? addControl(!!(flags & rowFlag.queued))
    : `<span class="${classes(rowClass.analyse, { [rowClass.busy]: busy })}" role="button" ` +
      `aria-disabled="${busy}" data-control="analyse">${busy ? "..." : "Analyse"}</span>`;
  return `${rowStart(row, index, flags)}<div class="${rowClass.text}">${nameLine}${pitch}</div>${control}</div>`;
}
