// The loopback station (tests/fixtures/station) for the end-to-end tests that run inside
// station.sh, where the network holds only loopback and the mount table is private: the station
// listens on the host and port the program was built to reach, and its CA is mounted over the
// certificates the program was built to trust, so the program runs exactly as built.
//
//   const station = await startStation();   // needs station.sh around the test
//   await station.control("track a /tmp/a.flac");
//   await station.waitForLog("download a open");
//   await station.stop();
//
// Environment: VELUTONE_STATION_BIN (default build/tests/fixtures/velutone_station),
// VELUTONE_BUILD_SETTINGS (the program's generated settings header; default
// build/generated/build_settings.hpp).
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { networkInterfaces, tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { makeCertificates } from "./certificates.mjs";
import { sine } from "./sound.mjs";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");
const stationBinary =
  process.env.VELUTONE_STATION_BIN ?? join(repo, "build/tests/fixtures/velutone_station");
const settingsHeader =
  process.env.VELUTONE_BUILD_SETTINGS ?? join(repo, "build/generated/build_settings.hpp");

// Where the system's CA store is read when the build names no CA bundle.
const SYSTEM_CA_FILE = "/etc/ssl/certs/ca-certificates.crt";

/** The station settings the program was built with: {host, port, caBundle, password}. */
export function builtStationSettings() {
  const text = readFileSync(settingsHeader, "utf8");
  const value = (name) => {
    const m = text.match(new RegExp(`${name}\\[\\] = "((?:[^"\\\\]|\\\\.)*)";`));
    if (!m) throw new Error(`${name} not in ${settingsHeader}`);
    return JSON.parse(`"${m[1]}"`);
  };
  const hostPort = value("kStationHost");
  const colon = hostPort.lastIndexOf(":");
  return {
    host: colon < 0 ? hostPort : hostPort.slice(0, colon),
    port: colon < 0 ? 443 : Number(hostPort.slice(colon + 1)),
    caBundle: value("kStationCaBundle"),
    password: value("kStreamPassword"),
  };
}

/** True inside station.sh: loopback is the only network. */
export function inPrivateNetwork() {
  return Object.keys(networkInterfaces()).every((name) => name === "lo");
}

// The server certificate names the host the program was built to reach, besides loopback.
function certificateNames(host) {
  const names = ["IP:127.0.0.1", "DNS:localhost"];
  if (host !== "127.0.0.1" && host !== "localhost") names.push(`DNS:${host}`);
  return names;
}

// Mounts `file` over `target` for this mount table only.
function mountOver(file, target) {
  if (!existsSync(target)) throw new Error(`cannot stand in for ${target}: it does not exist`);
  execFileSync("mount", ["--bind", file, target], { stdio: "pipe" });
}

class Station {
  constructor(child, dir, mounts) {
    this.child = child;
    this.dir = dir;
    this.mounts = mounts;
    this.lines = [];
    this.waiters = new Set();
    let pending = "";
    child.stdout.on("data", (chunk) => {
      pending += chunk;
      let nl;
      while ((nl = pending.indexOf("\n")) >= 0) {
        this.lines.push(pending.slice(0, nl));
        pending = pending.slice(nl + 1);
      }
      this.waiters.forEach((check) => check());
    });
  }

  /** Waits for a log line after the first `from` lines that contains `needle`; answers its index. */
  waitForLog(needle, { from = 0, timeoutMs = 15_000 } = {}) {
    return new Promise((resolveIndex, reject) => {
      const check = () => {
        const at = this.lines.findIndex((line, i) => i >= from && line.includes(needle));
        if (at < 0) return false;
        this.waiters.delete(check);
        clearTimeout(timer);
        resolveIndex(at);
        return true;
      };
      const timer = setTimeout(() => {
        this.waiters.delete(check);
        reject(
          new Error(`station did not log ${JSON.stringify(needle)}:\n${this.lines.join("\n")}`),
        );
      }, timeoutMs);
      if (!check()) this.waiters.add(check);
    });
  }

  /** Sends one control line and waits until the station has carried it out. */
  async control(line) {
    const from = this.lines.length;
    this.child.stdin.write(`${line}\n`);
    await this.waitForLog(`[station] done ${line}`, { from });
  }

  /** Ends the station (it exits when its standard input closes) and undoes the mounts. */
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const exited = new Promise((r) => this.child.once("exit", r));
      this.child.stdin.end();
      const force = setTimeout(() => this.child.kill("SIGKILL"), 3000);
      await exited;
      clearTimeout(force);
    }
    for (const target of this.mounts.reverse()) execFileSync("umount", [target], { stdio: "pipe" });
    rmSync(this.dir, { recursive: true, force: true });
  }
}

/**
 * Starts the station where the program was built to find it, trusted through the program's own
 * CA setting (or the system store when that is empty). Options: audio (NAME=FILE:SECONDS entries
 * for the live routes), songSeconds (the now-playing song changes this often).
 */
export async function startStation({ audio = [], songSeconds = 0 } = {}) {
  if (!inPrivateNetwork()) throw new Error("the loopback station needs station.sh around the test");
  const settings = builtStationSettings();
  const dir = mkdtempSync(join(tmpdir(), "velutone-e2e-station-"));
  const mounts = [];
  let child;
  try {
    makeCertificates(dir, { names: certificateNames(settings.host), commonName: settings.host });
    const trusted = settings.caBundle || SYSTEM_CA_FILE;
    mountOver(join(dir, "ca.pem"), trusted);
    mounts.push(trusted);
    if (settings.host !== "127.0.0.1" && settings.host !== "localhost") {
      writeFileSync(join(dir, "hosts"), `127.0.0.1 localhost ${settings.host}\n`);
      mountOver(join(dir, "hosts"), "/etc/hosts");
      mounts.push("/etc/hosts");
    }
    writeFileSync(join(dir, "password"), `${settings.password}\n`, { mode: 0o600 });
    const args = [
      "--cert",
      join(dir, "server.pem"),
      "--key",
      join(dir, "server.key"),
      "--password-file",
      join(dir, "password"),
      "--port",
      String(settings.port),
    ];
    for (const a of audio) args.push("--audio", a);
    if (songSeconds > 0) args.push("--song-seconds", String(songSeconds));
    child = spawn(stationBinary, args, { stdio: ["pipe", "pipe", "inherit"] });
    const station = new Station(child, dir, mounts);
    let started = false;
    const early = new Promise((_, reject) =>
      child.once("exit", (code) => {
        if (!started)
          reject(new Error(`velutone_station ended (${code}):\n${station.lines.join("\n")}`));
      }),
    );
    await Promise.race([station.waitForLog("PORT "), early]);
    started = true;
    return station;
  } catch (error) {
    child?.kill("SIGKILL");
    for (const target of mounts.reverse()) execFileSync("umount", [target], { stdio: "pipe" });
    rmSync(dir, { recursive: true, force: true });
    throw error;
  }
}

/**
 * Serves `tracks` ({id, title, artist, album, year, hz, seconds}: a sine each, written to `work`)
 * as the station's on-demand library, on one catalogue page. A track's `downloadUrl`, when given,
 * is its row's download_url in place of "/ondemand/ID".
 */
export async function serveLibrary(station, work, tracks) {
  const rows = [];
  for (const track of tracks) {
    const file = join(work, `${track.id}.flac`);
    sine(file, track.hz, track.seconds);
    await station.control(`track ${track.id} ${file}`);
    rows.push({
      track_id: track.id,
      download_url: track.downloadUrl ?? `/ondemand/${track.id}`,
      media: {
        artist: track.artist,
        title: track.title,
        art: "",
        album: track.album,
        genre: "",
        custom_fields: { label: null, year: track.year, source: null },
      },
    });
  }
  const page = join(work, "catalogue-1.json");
  const total = rows.length;
  writeFileSync(page, JSON.stringify({ page: 1, per_page: 100, total, total_pages: 1, rows }));
  await station.control(`catalogue-page 1 200 ${page}`);
}
