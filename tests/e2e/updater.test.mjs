// The self-updater end to end: the program's update test build (update_seam.cpp) against a
// loopback HTTPS update server, with a release signed by the minisign tool at test time.
//
// The program runs from a copy in a private folder, which the update replaces. The new release
// is a small script that writes down its process id and path when it starts: the relaunch
// replaces the running program by the installed file in the same process, so the second start
// shows up as that file with the program's process id.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import {
  chmodSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { createServer as createHttpsServer } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { startApp } from "./lib/app.mjs";
import { assertFits, resize } from "./lib/layout.mjs";

const testBuild = process.env.VELUTONE_UPDATE_E2E_APP;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sha256 = (file) => createHash("sha256").update(readFileSync(file)).digest("hex");
const elementKey = "element-6066-11e4-a52e-4f735466cecf";

function listen(server) {
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => resolve(server.address().port)),
  );
}

// Certificates, release key, signed release and the update server.
async function makeWorld() {
  const dir = mkdtempSync(join(tmpdir(), "velutone-update-e2e-"));
  const run = (cmd, args) => execFileSync(cmd, args, { cwd: dir, stdio: "pipe" });
  writeFileSync(
    join(dir, "server.ext"),
    "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n",
  );
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  run("openssl", [
    "req",
    "-x509",
    ...ec,
    "-keyout",
    "ca.key",
    "-out",
    "ca.pem",
    "-days",
    "1",
    "-subj",
    "/CN=Update Test CA",
  ]);
  run("openssl", [
    "req",
    ...ec,
    "-keyout",
    "server.key",
    "-out",
    "server.csr",
    "-subj",
    "/CN=127.0.0.1",
  ]);
  run("openssl", [
    "x509",
    "-req",
    "-in",
    "server.csr",
    "-CA",
    "ca.pem",
    "-CAkey",
    "ca.key",
    "-CAcreateserial",
    "-out",
    "server.pem",
    "-days",
    "1",
    "-extfile",
    "server.ext",
  ]);
  run("minisign", ["-G", "-f", "-W", "-p", "release.pub", "-s", "release.key"]);

  const marker = join(dir, "second-start");
  const release = join(dir, "release");
  writeFileSync(release, `#!/bin/sh\necho "$$ $0" > '${marker}'\n`);
  run("minisign", [
    "-S",
    "-s",
    "release.key",
    "-m",
    "release",
    "-x",
    "release.minisig",
    "-t",
    "orvenna-velutone 2.0.0",
  ]);

  const requests = [];
  const https = createHttpsServer(
    { key: readFileSync(join(dir, "server.key")), cert: readFileSync(join(dir, "server.pem")) },
    (req, res) => {
      requests.push(req.url);
      if (req.url === "/updates/latest.json" && world.holdManifest) {
        // The headers now, the body once the test releases it.
        const body = JSON.stringify(world.manifest);
        res.writeHead(200, {
          "content-type": "application/json",
          "content-length": Buffer.byteLength(body),
        });
        res.flushHeaders();
        world.held.push(() => res.end(body));
      } else if (req.url === "/updates/latest.json") {
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify(world.manifest));
      } else if (req.url === "/releases/orvenna-velutone-2.0.0") {
        res.writeHead(200, { "content-type": "application/octet-stream" });
        res.end(world.package ?? readFileSync(release));
      } else {
        res.writeHead(404).end();
      }
    },
  );
  const httpsPort = await listen(https);

  // What the page showed, reported from the page by synchronous requests (see watchBanner).
  const seen = [];
  const beacon = createHttpServer((req, res) => {
    const text = new URL(req.url, "http://127.0.0.1").searchParams.get("text");
    if (text !== null) seen.push(text);
    res.writeHead(204, { "access-control-allow-origin": "*" }).end();
  });
  const beaconPort = await listen(beacon);

  const world = {
    dir,
    marker,
    release,
    requests,
    seen,
    package: null, // the bytes served instead of the signed release, when set
    holdManifest: false, // answer the manifest's headers and hold its body
    held: [], // what sends the body of each held manifest request
    releaseHeld() {
      for (const send of world.held.splice(0)) send();
    },
    beaconUrl: `http://127.0.0.1:${beaconPort}/seen`,
    manifest: {
      version: "2.0.0",
      notes: "Klarere Töne",
      pub_date: "2026-03-01T12:00:00Z",
      platforms: {
        "linux-x86_64": {
          url: `https://127.0.0.1:${httpsPort}/releases/orvenna-velutone-2.0.0`,
          signature: readFileSync(join(dir, "release.minisig"), "utf8"),
        },
      },
    },
    env: {
      VELUTONE_E2E_UPDATE_ENDPOINT: `https://127.0.0.1:${httpsPort}/updates/latest.json`,
      VELUTONE_E2E_UPDATE_PUBKEY: readFileSync(join(dir, "release.pub")).toString("base64"),
      VELUTONE_E2E_UPDATE_CA_BUNDLE: join(dir, "ca.pem"),
    },
    close() {
      world.releaseHeld();
      // Connections the program kept open would hold the servers (and this test) alive.
      https.closeAllConnections();
      https.close();
      beacon.closeAllConnections();
      beacon.close();
      rmSync(dir, { recursive: true, force: true });
    },
  };
  return world;
}

// A fresh installed copy of the test build; answers its path.
function install(world, name) {
  const folder = join(world.dir, name);
  mkdirSync(folder);
  const file = join(folder, "orvenna-velutone");
  copyFileSync(testBuild, file);
  chmodSync(file, 0o755);
  return file;
}

async function pageText(app) {
  return app.execute("return document.getElementById('root').textContent;");
}

async function waitForText(app, predicate, what, timeoutMs = 10_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const text = await pageText(app);
    if (predicate(text)) return text;
    if (Date.now() > end)
      throw new Error(`${what} within ${timeoutMs} ms; the page reads: ${text}`);
    await sleep(50);
  }
}

// Clicks the button labelled `label`. Answers once the click has been sent; with `awaitAnswer`
// also waits for the driver's answer, which never comes when the click replaces the program.
async function clickButton(app, label, { awaitAnswer = true } = {}) {
  const found = await app.driver.request("POST", app.driver.session("/element"), {
    using: "xpath",
    value: `//button[normalize-space(.)='${label}']`,
  });
  const path = app.driver.session(`/element/${found[elementKey]}/click`);
  if (awaitAnswer) return app.driver.request("POST", path, {});
  app.driver.request("POST", path, {}, 20_000).catch(() => {});
}

// At the smallest size and two larger ones: the page fits its window with each text of `whole`
// seen whole above the footer, and the offer's message shows whole with its buttons on its line.
async function assertBannerFits(app, what, whole) {
  for (const [width, height] of [
    [400, 600],
    [1024, 768],
    [1920, 1080],
  ]) {
    await resize(app, width, height);
    await assertFits(app, what, whole);
    const [message, ...buttons] = await app.execute(
      `const find = (text) => [...document.querySelectorAll("#root *")].reverse()
         .find((e) => e.textContent === text);
       return arguments[0].map((text) => {
         const el = find(text), r = el.getBoundingClientRect();
         return { text, top: r.top, bottom: r.bottom, cut: el.scrollWidth > el.clientWidth };
       });`,
      [["Update 2.0.0 verfügbar", "Aktualisieren", "✕"]],
    );
    const at = `${what} at ${width}×${height}: ${JSON.stringify([message, ...buttons])}`;
    assert.equal(message.cut, false, `the offer whole, ${at}`);
    for (const button of buttons)
      assert.ok(button.top < message.bottom && button.bottom > message.top, `on the offer's line, ${at}`);
    await app.screenshot(`update-banner-${what.replaceAll(" ", "-")}-${width}x${height}`);
  }
}

// Reports each banner message when it first appears, with a synchronous request from the page:
// the report has reached the test before the page goes on, so messages shown just before the
// program replaces itself are not lost.
async function watchBanner(app, beaconUrl) {
  await app.execute(
    `const [url, messages] = arguments;
     const reported = new Set();
     const report = () => {
       const text = document.getElementById("root").textContent;
       for (const m of messages) {
         if (!reported.has(m) && text.includes(m)) {
           reported.add(m);
           const request = new XMLHttpRequest();
           request.open("GET", url + "?text=" + encodeURIComponent(m), false);
           request.send();
         }
       }
     };
     new MutationObserver(report).observe(document.getElementById("root"),
                                          { childList: true, subtree: true, characterData: true });
     report();`,
    [beaconUrl, ["Update 2.0.0 verfügbar", "Wird heruntergeladen...", "Neustart..."]],
  );
}

describe("self-updater", () => {
  let world;
  before(async () => {
    assert.ok(testBuild && existsSync(testBuild), `VELUTONE_UPDATE_E2E_APP: ${testBuild}`);
    world = await makeWorld();
  });
  after(() => world?.close());

  test("the banner offers a newer release and disappears on ✕", async () => {
    const installed = install(world, "dismiss");
    const before = sha256(installed);
    const app = await startApp({ binary: installed, env: world.env });
    try {
      await waitForText(app, (t) => t.includes("Update 2.0.0 verfügbar"), "no update offered");
      await app.screenshot("update-banner-offered");
      await assertBannerFits(app, "offered", [
        "Update 2.0.0 verfügbar",
        "Aktualisieren",
        "✕",
        "Fertig gestimmt vom Server",
      ]);
      await clickButton(app, "✕");
      await waitForText(
        app,
        (t) => !t.includes("verfügbar") && !t.includes("Aktualisieren"),
        "banner still shown",
      );
      await sleep(300);
      assert.doesNotMatch(await pageText(app), /verfügbar|Aktualisieren/);
      assert.deepEqual(world.requests, ["/updates/latest.json"], "one check, nothing downloaded");
      assert.equal(sha256(installed), before);
      assert.equal(existsSync(world.marker), false);
    } finally {
      await app.close();
    }
  });

  // More checks wait on an update host that sends nothing after the headers than the runtime's
  // pool for blocking work has threads (four); the analysis of a file answers while they all
  // still wait, and the checks answer once the host sends the manifest.
  test("checks waiting on a silent update host hold up no analysis", async () => {
    world.requests.length = 0;
    world.holdManifest = true;
    const wav = join(world.dir, "a440.wav");
    execFileSync("sox", ["-n", "-r", "44100", "-c", "1", wav, "synth", "2", "sine", "440"]);
    const installed = install(world, "silent-host");
    const app = await startApp({ binary: installed, env: world.env });
    try {
      // The banner's own check and four more.
      await app.execute(
        `window.__checks = [];
         for (let i = 0; i < 4; i++)
           window.__VELUTONE__.invoke("plugin:updater|check", {}).then(
             (update) => window.__checks.push(update?.version ?? null),
             (error) => window.__checks.push(String(error)));`,
      );
      const end = Date.now() + 10_000;
      while (world.held.length < 5 && Date.now() < end) await sleep(20);
      const held = world.held.length;

      const analysed = await app.invoke("analyze_local_track", { path: wav });
      assert.equal(analysed.ok, true, JSON.stringify(analysed));
      assert.equal(analysed.value.nearest_tuning, "ISO Standard (440 Hz)");
      assert.deepEqual(await app.execute("return window.__checks;"), [], "the checks still wait");
      assert.equal(held, 5, "five checks wait for the manifest's body");

      world.releaseHeld();
      await waitForText(app, (t) => t.includes("Update 2.0.0 verfügbar"), "no update offered");
      const answered = Date.now() + 10_000;
      let checks = [];
      while (checks.length < 4 && Date.now() < answered) {
        checks = await app.execute("return window.__checks;");
        await sleep(20);
      }
      assert.deepEqual(checks, ["2.0.0", "2.0.0", "2.0.0", "2.0.0"]);
    } finally {
      world.holdManifest = false;
      world.releaseHeld();
      await app.close();
    }
  });

  test("a package that fails verification is refused and the offer comes back", async () => {
    world.requests.length = 0;
    const signed = readFileSync(world.release);
    world.package = Buffer.concat([signed, Buffer.from("echo tampered\n")]);
    const installed = install(world, "refused");
    const before = sha256(installed);
    const app = await startApp({ binary: installed, env: world.env });
    try {
      await waitForText(app, (t) => t.includes("Update 2.0.0 verfügbar"), "no update offered");
      await app.execute(
        `window.updateErrors = [];
         const original = console.error;
         console.error = (...args) => {
           window.updateErrors.push(args.map((a) => (typeof a === "string" ? a : JSON.stringify(a))));
           original(...args);
         };`,
      );
      await clickButton(app, "Aktualisieren");
      const end = Date.now() + 15_000;
      let errors = [];
      while (errors.length === 0 && Date.now() < end) {
        errors = await app.execute("return window.updateErrors;");
        if (errors.length === 0) await sleep(50);
      }
      assert.deepEqual(errors, [["Update failed:", "the package signature does not verify"]]);
      const shown = await waitForText(
        app,
        (t) => t.includes("Update 2.0.0 verfügbar") && t.includes("Aktualisieren"),
        "the offer is not shown again",
      );
      assert.ok(shown.includes("Fehler: the package signature does not verify"), shown);
      await app.screenshot("update-banner-failed");
      await assertBannerFits(app, "failed", [
        "Update 2.0.0 verfügbar",
        "✕",
        "Fehler: the package signature does not verify",
        "Fertig gestimmt vom Server",
      ]);
      assert.deepEqual(world.requests, [
        "/updates/latest.json",
        "/releases/orvenna-velutone-2.0.0",
      ]);
      assert.equal(sha256(installed), before, "the installed program is untouched");
      assert.deepEqual(readdirSync(join(world.dir, "refused")), ["orvenna-velutone"]);
      assert.equal(existsSync(world.marker), false, "nothing restarted");
    } finally {
      world.package = null;
      await app.close();
    }
  });

  test("Aktualisieren downloads, installs and restarts the program", async () => {
    world.requests.length = 0;
    const installed = install(world, "install");
    const app = await startApp({ binary: installed, env: world.env });
    const pids = app.pids();
    try {
      await waitForText(app, (t) => t.includes("Update 2.0.0 verfügbar"), "no update offered");
      await watchBanner(app, world.beaconUrl);
      await clickButton(app, "Aktualisieren", { awaitAnswer: false });
      const end = Date.now() + 30_000;
      while (!existsSync(world.marker) && Date.now() < end) await sleep(50);
      assert.ok(
        existsSync(world.marker),
        `no second start; the page showed ${JSON.stringify(world.seen)}`,
      );

      assert.deepEqual(world.seen, [
        "Update 2.0.0 verfügbar",
        "Wird heruntergeladen...",
        "Neustart...",
      ]);
      assert.deepEqual(world.requests, [
        "/updates/latest.json",
        "/releases/orvenna-velutone-2.0.0",
      ]);
      assert.equal(sha256(installed), sha256(world.release), "the release is installed");
      const [pid, path] = readFileSync(world.marker, "utf8").trim().split(" ");
      assert.equal(path, installed, "the installed file started");
      assert.ok(pids.includes(Number(pid)), `pid ${pid} is the program's (${pids})`);

      // The replaced program's web processes end with it.
      const alive = () => pids.filter((p) => existsSync(`/proc/${p}`));
      const gone = Date.now() + 10_000;
      while (alive().length > 0 && Date.now() < gone) await sleep(50);
      assert.deepEqual(alive(), []);
    } finally {
      await app.close();
    }
  });
});
