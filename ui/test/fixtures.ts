import type { KammertonResult, LocalTrack, OnDemandTrack } from "../src/api";

export function ondemandTrack(id: string, fields: Partial<OnDemandTrack> = {}): OnDemandTrack {
  return {
    track_id: id,
    download_url: `http://127.0.0.1/dl/${id}.mp3`,
    art: "",
    artist: `Artist ${id}`,
    title: `Title ${id}`,
    album: "",
    genre: "",
    label: null,
    year: null,
    source: null,
    ...fields,
  };
}

export function kammerton(hz: number, fields: Partial<KammertonResult> = {}): KammertonResult {
  return {
    kammerton_hz: hz,
    offset_cents: 0,
    confidence: 0.87,
    n_pitches: 120,
    nearest_tuning: "A440",
    ...fields,
  };
}

export function localTrack(name: string, fields: Partial<LocalTrack> = {}): LocalTrack {
  return {
    path: `/music/${name}`,
    filename: name,
    extension: name.split(".").pop()!.toLowerCase(),
    is_lossless: true,
    is_lossy_warning: false,
    kammerton: null,
    ...fields,
  };
}
