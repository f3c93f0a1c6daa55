// Starts the real application under WebKitWebDriver (and Xvfb when no display is set) and gives
// the end-to-end tests a small handle on it:
//
//   const app = await startApp();           // window "main" with the page loaded
//   await app.invoke("get_tageston");       // {ok: true, value} or {ok: false, error}
//   await app.listen("now-playing");        // collect events; app.events("now-playing")
//   await app.screenshot("host-main");      // saved as <artifacts>/host-main.png
//   await app.windowRect();                 // {x, y, width, height}
//   app.output();                           // what the program printed so far
//   await app.close();
//
// Beside it: sound.mjs (record the test sink, level, pitch), dialogs.mjs (answer the native file
// dialogs), page.mjs (the page's text and clicks).
//
// Environment: VELUTONE_APP (the executable; default build/src/orvenna-velutone),
// VELUTONE_ARTIFACTS_DIR (default build/artifacts), VELUTONE_WEBDRIVER (the driver; default
// WebKitWebDriver), VELUTONE_E2E_START_TIMEOUT_MS (the bound of one start; default 30 s). Each app
// gets private XDG folders, so local storage starts empty unless `dataDir` is handed in again.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { WebDriver } from "./webdriver.mjs";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");
export const appBinary = process.env.VELUTONE_APP ?? join(repo, "build/src/orvenna-velutone");
export const artifactsDir = process.env.VELUTONE_ARTIFACTS_DIR ?? join(repo, "build/artifacts");

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const children = new Set();
process.on("exit", () => children.forEach((child) => child.kill("SIGKILL")));

function track(child) {
  children.add(child);
  child.on("exit", () => children.delete(child));
  return child;
}

async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  const force = setTimeout(() => child.kill("SIGKILL"), 3000);
  await exited;
  clearTimeout(force);
}

function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

// An X server of our own on a free display; answers {display, process}.
export async function startXvfb() {
  const xvfb = track(
    spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"], {
      stdio: ["ignore", "ignore", "ignore", "pipe"],
    }),
  );
  const display = await new Promise((resolveDisplay, reject) => {
    let text = "";
    xvfb.stdio[3].on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolveDisplay(`:${text.trim()}`);
    });
    xvfb.once("exit", (code) => reject(new Error(`Xvfb ended (${code})`)));
  });
  return { display, process: xvfb };
}

class App {
  constructor(driver, processes, dataDir, ownsDataDir, outputText, display) {
    this.display = display;  // the X display the window is on
    this.driver = driver;
    this.processes = processes;
    this.dataDir = dataDir;
    this.ownsDataDir = ownsDataDir;
    this.outputText = outputText;
    this.seenPids = new Map();  // every process of the program seen by pids(): pid -> start time
  }

  // Waits until the page has loaded and the bridge is there.
  async waitForPage(timeoutMs) {
    await this.driver.executeAsync(
      `const done = arguments[0];
       const ready = () => document.readyState === "complete" && window.__VELUTONE__;
       const poll = () => (ready() ? done(null) : setTimeout(poll, 20));
       poll();`,
      [],
      timeoutMs,
    );
  }

  // What the program (and the driver) printed on standard output and error so far.
  output() {
    return this.outputText.join("");
  }

  // The process ids of the program and of the processes it started.
  pids() {
    const now = running(this.processes.driver) ? descendants(this.processes.driver.pid) : [];
    for (const [pid, start] of identify(now)) this.seenPids.set(pid, start);
    return now;
  }

  // Calls a command or host function from the page.
  async invoke(name, args = {}) {
    return this.driver.executeAsync(
      `const [name, args, done] = arguments;
       window.__VELUTONE__.invoke(name, args).then(
         (value) => done({ ok: true, value: value === undefined ? null : value }),
         (error) => done({ ok: false, error }));`,
      [name, args],
    );
  }

  // Listens to `event`; the payloads collect in the page. Answers the listener id.
  async listen(event) {
    const answer = await this.driver.executeAsync(
      `const [event, done] = arguments;
       const store = (window.__e2eEvents ??= {});
       store[event] ??= [];
       window.__VELUTONE__.invoke("plugin:event|listen", { event, handler: (e) => store[event].push(e) })
         .then((id) => done({ ok: true, value: id }), (error) => done({ ok: false, error }));`,
      [event],
    );
    if (!answer.ok) throw new Error(`listen ${event}: ${answer.error}`);
    return answer.value;
  }

  async events(event) {
    return this.driver.execute("return (window.__e2eEvents ?? {})[arguments[0]] ?? [];", [event]);
  }

  execute(script, args = []) {
    return this.driver.execute(script, args);
  }

  windowRect() {
    return this.driver.windowRect();
  }

  setWindowRect(rect) {
    return this.driver.setWindowRect(rect);
  }

  // Waits for two frames (a screenshot right after a change may show the previous one), then
  // saves the window as <artifacts>/<name>.png and answers the file's path.
  async screenshot(name) {
    await this.driver.executeAsync(
      "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));",
    );
    const png = await this.driver.screenshot();
    mkdirSync(artifactsDir, { recursive: true });
    const file = join(artifactsDir, `${name}.png`);
    writeFileSync(file, png);
    return file;
  }

  // Waits until `predicate(output)` holds for what the program printed, or fails after timeoutMs.
  async waitForOutput(predicate, timeoutMs = 10_000) {
    const end = Date.now() + timeoutMs;
    while (!predicate(this.output())) {
      if (Date.now() > end) throw new Error(`output did not match in ${timeoutMs} ms:\n${this.output()}`);
      await sleep(50);
    }
  }

  // Ends the session (the program quits), then the driver and the X server, and waits until
  // every process the program started has gone.
  async close() {
    // Every process seen so far, too: a program that already quit has left its web processes
    // to init, and they may still be writing to the data folder.
    this.pids();
    const seen = new Map(this.seenPids);
    await this.driver.deleteSession().catch(() => {});
    await stop(this.processes.driver);
    await waitGone(seen);
    await stop(this.processes.xvfb);
    if (this.ownsDataDir) rmSync(this.dataDir, { recursive: true, force: true, maxRetries: 5 });
  }
}

const running = (child) => child !== undefined && child.exitCode === null && child.signalCode === null;

// When the process `pid` started (clock ticks after boot), null when there is none. A pid is
// taken again by another process soon after its own has ended (on a busy machine within
// minutes), so a process is known by both.
function startTime(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19];
  } catch {
    return null;
  }
}

// pid -> start time of each of `pids` that still runs.
function identify(pids) {
  return new Map(pids.map((pid) => [pid, startTime(pid)]).filter(([, start]) => start !== null));
}

// Waits until every process of `processes` (pid -> start time) has ended, and kills those that
// are still there after `timeoutMs`; a process that merely took one of the pids is left alone.
async function waitGone(processes, timeoutMs = 5000) {
  const alive = ([pid, start]) => startTime(pid) === start;
  const end = Date.now() + timeoutMs;
  while ([...processes].some(alive) && Date.now() < end) await sleep(20);
  for (const [pid] of [...processes].filter(alive)) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // gone meanwhile
    }
  }
}

// Every process below `pid`, children first.
function descendants(pid) {
  const found = [];
  for (const child of childrenOf(pid)) found.push(child, ...descendants(child));
  return found;
}

function childrenOf(pid) {
  try {
    return readdirSync(`/proc/${pid}/task`)
      .flatMap((task) => readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").split(/\s+/))
      .filter(Boolean)
      .map(Number);
  } catch {
    return [];
  }
}

// What `pid` is and what it is doing: "pid 12 S (sleeping) in do_epoll_wait: WebKitWebDriver --port=1".
function processLine(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const state = stat.slice(stat.lastIndexOf(")") + 2).split(" ")[0];
    const names = { R: "running", S: "sleeping", D: "waiting on I/O", T: "stopped", t: "traced", Z: "zombie" };
    const wchan = readFileSync(`/proc/${pid}/wchan`, "utf8") || "-";
    const command = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").filter(Boolean).join(" ");
    const threads = readdirSync(`/proc/${pid}/task`).length;
    return `pid ${pid} ${state} (${names[state] ?? "?"}) in ${wchan}, ${threads} threads: ${command}`;
  } catch {
    return `pid ${pid} gone`;
  }
}

// The state of the driver and of every process it started, one line each.
function processStates(driver) {
  if (!driver) return "no WebKitWebDriver started";
  if (driver.exitCode !== null || driver.signalCode !== null)
    return `WebKitWebDriver ended (${driver.signalCode ?? `exit ${driver.exitCode}`})`;
  const started = descendants(driver.pid);
  return [processLine(driver.pid), ...started.map(processLine), ...(started.length ? [] : ["no browser process"])].join("\n");
}

// The error of a start that failed, with what the program and the driver printed and the state
// of their processes, so that a failed test says why.
function startError(cause, processes, output) {
  const text = output.join("").trimEnd() || "(nothing)";
  const what = cause?.name === "TimeoutError" ? `not up in time (${cause.message})` : cause.message;
  const error = new Error(
    `startApp: ${what}\n--- processes ---\n${processStates(processes.driver)}\n` +
      `--- program and driver output ---\n${text}`,
    { cause },
  );
  return error;
}

// A start that did not come up: not within its bound, or the program could not open its display
// (the driver then waits for it for ever, idle, and never answers the new-session request). The
// caller ends that driver and tries again with a new one.
class StartNotUp extends Error {}

const isStartNotUp = (error) =>
  error instanceof StartNotUp || error?.name === "TimeoutError" || error?.value?.error === "script timeout";

// The line the program prints when it cannot open its display (it then exits with status 101).
// The driver reaps the program and reports nothing of its end, so its output is what tells this
// end from a crash or another end of its own.
const displayFailure = /^error while running orvenna-velutone: cannot open the display$/m;

// Rejects once a process running `binary` was started by the driver and has ended again (one that
// ends within the 50 ms between looks is left to the start's bound): with StartNotUp when it could
// not open its display, which a new start may cure, and with a plain error otherwise (it crashed or
// ended by itself, which the test must see at once). `stop()` ends the watch.
function watchProgram(driver, binary, output) {
  let timer;
  const ended = new Promise((_, reject) => {
    let seen = false;
    timer = setInterval(() => {
      const running = childrenOf(driver.pid).some((pid) => {
        try {
          return readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").includes(binary);
        } catch {
          return false;
        }
      });
      if (running) seen = true;
      if (running || !seen) return;
      clearInterval(timer);
      // What it printed last reaches us through the driver's pipe a moment later.
      setTimeout(
        () =>
          reject(
            displayFailure.test(output.join(""))
              ? new StartNotUp("the program could not open the display")
              : new Error("the program ended before its session started (it crashed or ended by itself)"),
          ),
        200,
      );
    }, 50);
  });
  ended.catch(() => {});
  return { ended, stop: () => clearInterval(timer) };
}

export const startAttempts = 3;
export const defaultStartTimeoutMs = Number(process.env.VELUTONE_E2E_START_TIMEOUT_MS ?? 30_000);

// One start: a new driver, its session (the program) and the page, all within `timeoutMs`.
async function startOnce(processes, output, { env, dataDir, binary, display, timeoutMs }) {
  const deadline = Date.now() + timeoutMs;
  const left = () => {
    const ms = deadline - Date.now();
    if (ms <= 0) throw new StartNotUp(`not up within ${timeoutMs / 1000} s`);
    return ms;
  };
  const port = await freePort();
  processes.driver = track(
    spawn(process.env.VELUTONE_WEBDRIVER ?? "WebKitWebDriver", [`--port=${port}`], {
      env: {
        ...process.env,
        DISPLAY: display,
        NO_AT_BRIDGE: "1",
        XDG_DATA_HOME: join(dataDir, "data"),
        XDG_CACHE_HOME: join(dataDir, "cache"),
        XDG_CONFIG_HOME: join(dataDir, "config"),
        ...env,
      },
      stdio: ["ignore", "pipe", "pipe"],
    }),
  );
  processes.driver.stdout.on("data", (chunk) => output.push(chunk.toString()));
  processes.driver.stderr.on("data", (chunk) => output.push(chunk.toString()));
  processes.driver.once("error", (error) => output.push(`WebKitWebDriver: ${error.message}\n`));
  const driver = new WebDriver(`http://127.0.0.1:${port}`);
  for (let i = 0; ; i++) {
    try {
      if ((await driver.status()).ready) break;
    } catch {
      // not listening yet
    }
    if (processes.driver.exitCode !== null || processes.driver.signalCode !== null)
      throw new Error("WebKitWebDriver ended before it answered");
    if (i > 100) throw new StartNotUp("WebKitWebDriver did not answer");
    left();
    await sleep(50);
  }
  const program = watchProgram(processes.driver, binary, output);
  try {
    const session = driver.newSession({ "webkitgtk:browserOptions": { binary, args: [] } }, left());
    session.catch(() => {});
    await Promise.race([session, program.ended]);
    const app = new App(driver, processes, dataDir, false, output, display);
    await Promise.race([app.waitForPage(left()), program.ended]);
    return app;
  } finally {
    program.stop();
  }
}

// Ends the driver of a start and every process it started.
async function endStart(processes) {
  const started = identify(running(processes.driver) ? descendants(processes.driver.pid) : []);
  await stop(processes.driver);
  await waitGone(started);
  processes.driver = undefined;
}

// Starts the program through WebKitWebDriver and waits until its page has loaded and the bridge
// is there. Options: env (extra environment for the program), dataDir (XDG folders to reuse),
// binary (another build of the program to start), startTimeoutMs (the bound of one start). A start
// not up within its bound, or whose program could not open the display, ends its driver and what
// it started and tries again with a new one (up to `startAttempts` in all), saying so on standard
// error; a program that crashed or ended by itself fails the start at once. A failed start throws an error that
// holds what the program and the driver printed and the state of their processes.
export async function startApp({ env = {}, dataDir, binary = appBinary, startTimeoutMs = defaultStartTimeoutMs } = {}) {
  const processes = {};
  let output = [];
  const ownsDataDir = !dataDir;
  dataDir ??= mkdtempSync(join(tmpdir(), "velutone-e2e-"));
  try {
    let display = process.env.DISPLAY;
    if (!display) {
      const xvfb = await startXvfb();
      processes.xvfb = xvfb.process;
      display = xvfb.display;
    }
    for (let attempt = 1; ; attempt++) {
      try {
        const app = await startOnce(processes, output, { env, dataDir, binary, display, timeoutMs: startTimeoutMs });
        app.ownsDataDir = ownsDataDir;
        app.pids();
        return app;
      } catch (error) {
        if (!isStartNotUp(error) || attempt >= startAttempts) throw startError(error, processes, output);
        const reason = error instanceof StartNotUp ? error.message : `not up within ${startTimeoutMs / 1000} s`;
        process.stderr.write(
          `[e2e] start attempt ${attempt} of ${startAttempts} failed (${reason}): ` +
            `ending WebKitWebDriver and what it started, trying again with a new one\n` +
            `${processStates(processes.driver)}\n--- its output ---\n${output.join("").trimEnd() || "(nothing)"}\n`,
        );
        await endStart(processes);
        output = [];
      }
    }
  } catch (error) {
    await endStart(processes);
    await stop(processes.xvfb);
    if (ownsDataDir) rmSync(dataDir, { recursive: true, force: true });
    throw error;
  }
}
