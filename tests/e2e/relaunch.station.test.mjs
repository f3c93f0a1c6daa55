// The relaunch ("plugin:process|restart") while the live stream plays from the loopback station
// (inside station.sh): the new program starts with standard input, output and error only, and a
// relaunch whose exec fails leaves the old program playing with its connections intact.
//
// The program runs from a copy in a private folder. Before the relaunch the test puts a small
// script in its place, as an update does; the relaunch replaces the program by it in the same
// process. The script writes down its process id and then waits, as `sleep`, which opens no
// descriptor of its own; the test reads what that process holds.
import assert from "node:assert/strict";
import {
  chmodSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  renameSync,
  rmSync,
  unlinkSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { appBinary, startApp } from "./lib/app.mjs";
import { vorbisSine } from "./lib/sound.mjs";
import { startStation } from "./lib/station.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let work;
let station;
let app;
let installed;

// Puts `text` in the program's place with mode `mode`, as the updater does (a new file renamed
// over the old one, so the running program's file stays untouched).
function replaceProgram(text, mode) {
  const next = `${installed}.new`;
  writeFileSync(next, text);
  chmodSync(next, mode);
  renameSync(next, installed);
}

// Calls the relaunch from the page; the answer never comes when it succeeds.
function relaunch() {
  return app.invoke("plugin:process|restart");
}

// The descriptors process `pid` holds: [descriptor, kind], the kind being what its link names
// with inode numbers left out ("socket", "pipe", "anon_inode:[eventfd]", a path).
function descriptors(pid) {
  const dir = `/proc/${pid}/fd`;
  return readdirSync(dir)
    .map(Number)
    .sort((a, b) => a - b)
    .map((fd) => [fd, readlinkSync(`${dir}/${fd}`).replace(/^(socket|pipe):\[\d+\]$/, "$1")]);
}

// Waits for the script in the program's place to write its process id to `file` and to become
// the `sleep` it ends in; answers the id and removes the file.
async function startedPid(file) {
  const end = Date.now() + 20_000;
  const waitFor = async (ready) => {
    while (!ready()) {
      assert.ok(Date.now() < end, `no start within 20 s:\n${app.output()}`);
      await sleep(50);
    }
  };
  await waitFor(() => existsSync(file));
  const pid = Number(readFileSync(file, "utf8"));
  unlinkSync(file);
  const command = () => readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  await waitFor(() => command() === "sleep");
  return pid;
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), "velutone-e2e-relaunch-"));
  const live = vorbisSine(join(work, "live.ogg"), 300, 60);
  station = await startStation({ audio: [`vorbis=${live}:60`] });
  mkdirSync(join(work, "program"));
  installed = join(work, "program", "orvenna-velutone");
  copyFileSync(appBinary, installed);
  chmodSync(installed, 0o755);
  app = await startApp({ binary: installed });
  await app.listen("now-playing");
});
after(async () => {
  await app?.close();
  await station?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

test("a relaunch that cannot exec answers its error and the program plays on", async () => {
  assert.deepEqual(await app.invoke("play_stream"), { ok: true, value: null });
  await app.waitForOutput((out) => out.includes("[Metadata] Connected to orvenna_velutone\n"));

  replaceProgram("not a program\n", 0o644);
  assert.deepEqual(await relaunch(), {
    ok: false,
    error: "restart: Permission denied",
  });

  // The feed's connection still carries songs, and the stream still arrives.
  const from = station.lines.length;
  await station.control("song Nach dem Fehlschlag|Weiter");
  await app.waitForOutput((out) => out.includes("[Metadata] Nach dem Fehlschlag — Weiter\n"));
  const streamed = () => station.lines.slice(from).join("\n");
  assert.doesNotMatch(streamed(), /stream #\d+ closed|ws #\d+ closed/);
  await sleep(1000);
  assert.doesNotMatch(streamed(), /stream #\d+ closed|ws #\d+ closed/);
  assert.doesNotMatch(app.output(), /\[Stream\] (Error|Timeout)/);
});

test("the relaunched program holds no descriptor of the old one", async () => {
  const started = join(work, "started");
  replaceProgram(
    `#!/bin/sh\necho "$$" > '${started}.tmp'\nmv '${started}.tmp' '${started}'\nexec sleep 30\n`,
    0o755,
  );
  const pids = app.pids();
  relaunch().catch(() => {});
  const relaunched = await startedPid(started);
  let kept;
  try {
    assert.ok(pids.includes(relaunched), `pid ${relaunched} is the program's (${pids})`);
    kept = descriptors(relaunched);
  } finally {
    process.kill(relaunched, "SIGKILL");
  }
  // The script ends as `sleep`, which opens nothing of its own: it holds exactly what the exec
  // handed on.
  assert.deepEqual(
    kept.filter(([fd]) => fd > 2),
    [],
    JSON.stringify(kept),
  );
});
