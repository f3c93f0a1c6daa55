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
// VELUTONE_ARTIFACTS_DIR (default build/artifacts). Each app gets private XDG folders, so local
// storage starts empty unless `dataDir` is handed in again.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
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
    this.seenPids = new Set();  // every process of the program seen by pids()
  }

  // Waits until the page has loaded and the bridge is there.
  async waitForPage() {
    await this.driver.executeAsync(
      `const done = arguments[0];
       const ready = () => document.readyState === "complete" && window.__VELUTONE__;
       const poll = () => (ready() ? done(null) : setTimeout(poll, 20));
       poll();`,
    );
  }

  // What the program (and the driver) printed on standard output and error so far.
  output() {
    return this.outputText.join("");
  }

  // The process ids of the program and of the processes it started.
  pids() {
    const now = descendants(this.processes.driver.pid);
    for (const pid of now) this.seenPids.add(pid);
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
    const pids = [...this.seenPids];
    await this.driver.deleteSession().catch(() => {});
    await stop(this.processes.driver);
    await waitGone(pids);
    await stop(this.processes.xvfb);
    if (this.ownsDataDir) rmSync(this.dataDir, { recursive: true, force: true, maxRetries: 5 });
  }
}

const alive = (pid) => existsSync(`/proc/${pid}`);

async function waitGone(pids, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  while (pids.some(alive) && Date.now() < end) await sleep(20);
  for (const pid of pids.filter(alive)) {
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

// Starts the program through WebKitWebDriver and waits until its page has loaded and the bridge
// is there. Options: env (extra environment for the program), dataDir (XDG folders to reuse),
// binary (another build of the program to start).
export async function startApp({ env = {}, dataDir, binary = appBinary } = {}) {
  const processes = {};
  const output = [];
  const ownsDataDir = !dataDir;
  dataDir ??= mkdtempSync(join(tmpdir(), "velutone-e2e-"));
  try {
    let display = process.env.DISPLAY;
    if (!display) {
      const xvfb = await startXvfb();
      processes.xvfb = xvfb.process;
      display = xvfb.display;
    }
    const port = await freePort();
    processes.driver = track(
      spawn("WebKitWebDriver", [`--port=${port}`], {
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
    const driver = new WebDriver(`http://127.0.0.1:${port}`);
    for (let i = 0; ; i++) {
      try {
        if ((await driver.status()).ready) break;
      } catch {
        // not listening yet
      }
      if (i > 100) throw new Error("WebKitWebDriver did not start");
      await sleep(50);
    }
    await driver.newSession({ "webkitgtk:browserOptions": { binary, args: [] } });
    const app = new App(driver, processes, dataDir, ownsDataDir, output, display);
    await app.waitForPage();
    app.pids();
    return app;
  } catch (error) {
    const started = processes.driver ? descendants(processes.driver.pid) : [];
    await stop(processes.driver);
    await waitGone(started);
    await stop(processes.xvfb);
    if (ownsDataDir) rmSync(dataDir, { recursive: true, force: true });
    throw error;
  }
}
