import { useEffect, useState } from "preact/hooks";
import { call, type OnDemandTrack, type TagestonResult } from "./api";
import { failureText } from "./failure";
import { useOndemandQueue } from "./stores";
import { column } from "./layout";
import { useEvent } from "./useEvent";
import { colors } from "./theme";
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

/** The library as fetched by the first successful fetch of this page load; null before. */
export let ondemandLibraryCache: OnDemandTrack[] | null = null;

const trackId = (t: OnDemandTrack) => t.track_id;
const searched = (t: OnDemandTrack) => [t.artist, t.title, t.album, t.label];
const lowered = new WeakMap<OnDemandTrack, string[]>();
const trackHeight = () => rowHeights.track;

interface Props {
  tageston: TagestonResult | null;
  effectiveHz: number | null;
}

export function MediathekView({ effectiveHz }: Props) {
  const [state, queue] = useOndemandQueue();
  const [library, setLibrary] = useState<OnDemandTrack[]>(ondemandLibraryCache ?? []);
  const [loading, setLoading] = useState(false);
  const [loadFailure, setLoadFailure] = useState<string | null>(null);
  const [search, setSearch] = useState("");
  const [mode, toggleMode] = useListMode();
  const menu = useRowMenu<OnDemandTrack>();

  const play = async (track: OnDemandTrack) => {
    try {
      await call("play_ondemand_track", { url: track.download_url, targetHz: effectiveHz });
    } catch (e) {
      console.error(e);
      throw e;
    }
  };
  const player = usePlayer({
    state,
    queue,
    identity: trackId,
    commands: { position: "get_ondemand_position", stop: "stop_ondemand", seek: "seek_ondemand" },
    play,
  });

  // A started track that turned out not to be audio ends by itself; the back end says why.
  useEvent("ondemand-failed", ({ url, message }) => {
    const track = state.tracks.find((t) => t.download_url === url);
    if (track) player.fail(track, message);
  });

  useEffect(() => {
    if (ondemandLibraryCache) return;
    setLoading(true);
    call("fetch_ondemand_library")
      .then(
        (tracks) => {
          ondemandLibraryCache = tracks;
          setLibrary(tracks);
        },
        (e) => {
          console.error(e);
          setLoadFailure(failureText(e));
        },
      )
      .finally(() => setLoading(false));
  }, []);

  const { playNow } = player;
  const current = player.current;
  // Every track has its row; those the search rejects stay mounted, collapsed, so that the next
  // key or Backspace only toggles them.
  const { flags, shown: shownCount } = rowFlags(
    library,
    searchFilter(search, searched, lowered),
    trackId,
    current?.track_id,
    new Set(state.tracks.map(trackId)),
  );
  const onRowClick = (e: Event) => {
    const hit = rowHit(e);
    if (!hit) return;
    const track = library[hit.index];
    if (hit.control === "add") queue.addToQueue(track);
    else playNow(track);
  };

  return (
    <div style={{ ...column, padding: "16px 0" }}>
      <RowMenu menu={menu} queue={queue} identity={trackId} play={player.play} />
      <HeaderRow>
        <SearchField value={search} onInput={setSearch} />
        <ListModeButton mode={mode} queued={state.tracks.length} onToggle={toggleMode} />
      </HeaderRow>
      <InfoLine>
        {mode === "library"
          ? `${shownCount} Titel · 428.7 → ${pitchText(effectiveHz)} Hz`
          : queueInfo(state.tracks.length)}
      </InfoLine>
      <TransportBar
        {...player.transport}
        displayTitle={current?.title ?? ""}
        displaySub={current?.artist ?? ""}
      />
      {mode === "library" ? (
        <ScrollBox onClick={onRowClick} onContextMenu={menu.openInList(library)}>
          {loading && (
            <div
              style={{ textAlign: "center", padding: 32, color: colors.textMuted, fontSize: 16 }}
            >
              Lade Mediathek...
            </div>
          )}
          {loadFailure && (
            <div
              role="alert"
              style={{
                textAlign: "center",
                padding: 32,
                color: colors.danger,
                fontSize: 16,
                overflowWrap: "anywhere",
              }}
            >
              {loadFailure}
            </div>
          )}
          <RowBlocks items={library} flags={flags} row={trackRow} height={trackHeight} />
        </ScrollBox>
      ) : (
        <QueueList {...player.queueList} trackTitle={(t) => t.title} trackSub={(t) => t.artist} />
      )}
    </div>
  );
}

/** A library row: title, subtitle and "+"; the list's handler reads its index. */
const trackRow = (track: OnDemandTrack, index: number, flags: number) =>
  rowStart(
    classes(rowClass.row, { [rowClass.current]: !!(flags & rowFlag.current) }),
    index,
    flags,
  ) +
  `<div class="${rowClass.text}"><div class="${rowClass.title}">${escapeHtml(track.title)}</div>` +
  `<div class="${rowClass.sub}">${escapeHtml(subtitle(track))}</div></div>` +
  `${addControl(!!(flags & rowFlag.queued))}</div>`;

function subtitle(track: OnDemandTrack) {
  let text = track.artist;
  if (track.album) text += ` · ${track.album}`;
  if (track.year) text += ` · ${track.year}`;
  return text;
}
