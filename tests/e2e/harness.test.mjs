// The end-to-end harness itself: a start the driver never brings up is ended and tried again
// with a new driver, a program that ends before its session fails at once unless it could not open
// its display, a start that fails says why, and closing kills only the program's processes.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startApp } from "./lib/app.mjs";

let dir;
before(() => {
  dir = mkdtempSync(join(tmpdir(), "velutone-harness-"));
});
after(() => rmSync(dir, { recursive: true, force: true }));

// Runs `body` with VELUTONE_WEBDRIVER set to `driver`; answers what the harness wrote on stderr.
async function withDriver(driver, body) {
  const written = [];
  const write = process.stderr.write;
  process.stderr.write = (chunk, ...rest) => {
    written.push(String(chunk));
    return write.call(process.stderr, chunk, ...rest);
  };
  process.env.VELUTONE_WEBDRIVER = driver;
  try {
    await body();
  } finally {
    delete process.env.VELUTONE_WEBDRIVER;
    process.stderr.write = write;
  }
  return written.join("");
}

const alive = (pid) => existsSync(`/proc/${pid}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test("a start whose driver takes the new session and never starts the program is tried again", async () => {
  // The first driver answers its status and then takes the new-session request without ever
  // answering it; every later one is the real driver.
  const hung = join(dir, "hung-driver.mjs");
  writeFileSync(
    hung,
    `import { createServer } from "node:http";
     import { writeFileSync } from "node:fs";
     writeFileSync(${JSON.stringify(join(dir, "hung.pid"))}, String(process.pid));
     const port = Number(process.argv.find((a) => a.startsWith("--port=")).slice(7));
     createServer((request, response) => {
       if (request.url === "/status") response.end(JSON.stringify({ value: { ready: true } }));
     }).listen(port, "127.0.0.1");`,
  );
  const driver = join(dir, "driver.sh");
  const mark = join(dir, "first-start");
  writeFileSync(
    driver,
    `#!/bin/sh\nif [ ! -e '${mark}' ]; then touch '${mark}'; exec '${process.execPath}' '${hung}' "$@"; fi\nexec WebKitWebDriver "$@"\n`,
  );
  chmodSync(driver, 0o755);

  let answer;
  const said = await withDriver(driver, async () => {
    // Long enough for a real start on a busy machine: the second driver is held to it too.
    const app = await startApp({ startTimeoutMs: 20_000 });
    try {
      answer = await app.invoke("get_tageston");
    } finally {
      await app.close();
    }
  });
  assert.equal(answer.ok, true, JSON.stringify(answer));
  assert.match(said, /\[e2e\] start attempt 1 of 3 failed \(not up within 20 s\): ending WebKitWebDriver/);
  assert.equal(alive(Number(readFileSync(join(dir, "hung.pid"), "utf8"))), false, "the hung driver was ended");
});

// A program that ends before its session: only one that could not open its display is started
// again; one that crashed or ended by itself fails the test at once, with what it printed.
const endings = [
  // name, the program's script, how often it is started, the failure's first line
  [
    "could not open its display",
    "echo 'error while running orvenna-velutone: cannot open the display' >&2\nsleep 0.5\nexit 101",
    3,
    /^startApp: the program could not open the display\n/,
  ],
  [
    "ended with its own status",
    "echo 'Startfehler: keine Lust' >&2\nsleep 0.5\nexit 3",
    1,
    /^startApp: the program ended before its session started \(it crashed or ended by itself\)\n/,
  ],
  [
    "was killed by a signal",
    "echo 'Startfehler: keine Lust' >&2\nsleep 0.5\nkill -SEGV $$",
    1,
    /^startApp: the program ended before its session started \(it crashed or ended by itself\)\n/,
  ],
];
for (const [name, script, starts, first] of endings) {
  test(`a program that ${name} is started ${starts === 1 ? "once" : `${starts} times`}`, async () => {
    const program = join(dir, "ending-program.sh");
    const log = join(dir, "starts.log");
    rmSync(log, { force: true });
    writeFileSync(program, `#!/bin/sh\necho started >> '${log}'\n${script}\n`);
    chmodSync(program, 0o755);
    // The driver would wait for the ended program for ever: every attempt ends long before its bound.
    const began = Date.now();
    let failure;
    const said = await withDriver("WebKitWebDriver", async () => {
      failure = await startApp({ binary: program, startTimeoutMs: 60_000 }).then(
        () => assert.fail("the start succeeded"),
        (error) => error,
      );
    });
    assert.ok(Date.now() - began < 50_000, `the start took ${Date.now() - began} ms`);
    assert.equal(readFileSync(log, "utf8"), "started\n".repeat(starts));
    assert.equal(said.match(/\[e2e\] start attempt \d of 3 failed/g)?.length ?? 0, starts - 1);
    assert.match(failure.message, first);
    // The driver goes on; the ended program is gone or, not yet reaped by the driver, a zombie.
    assert.match(failure.message, /--- processes ---\npid \d+ . \([a-z /]+\) .*WebKitWebDriver --port=\d+\n(no browser process|pid \d+ Z )/);
    assert.match(failure.message, /--- program and driver output ---\n[^]*(Startfehler: keine Lust|cannot open the display)/);
  });
}

test("closing leaves alone a process that took the pid of one the program had", async () => {
  // On a busy machine a pid is soon taken again: here by a stranger, as if the program had had a
  // process with its pid that started at tick 1 and has ended.
  const stranger = spawn("sleep", ["600"]);
  try {
    const app = await startApp();
    app.seenPids.set(stranger.pid, "1");
    await app.close();
    await sleep(200);
    assert.equal(stranger.signalCode, null, "the stranger was killed");
    assert.equal(alive(stranger.pid), true);
  } finally {
    stranger.kill();
  }
});
