// The host end to end: the real program under WebKitWebDriver, driven from its page.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { startApp } from "./lib/app.mjs";
import { recordSink, rms, soundServerRunning } from "./lib/sound.mjs";

describe("host", () => {
  let app;
  before(async () => {
    app = await startApp();
  });
  after(async () => {
    await app?.close();
  });

  test("window main opens at 480 x 720 with the embedded page", async () => {
    assert.equal(await app.driver.title(), "Orvenna Velutone");
    assert.equal(await app.driver.url(), "velutone://localhost/index.html");
    const rect = await app.windowRect();
    assert.deepEqual([rect.width, rect.height], [480, 720]);
    assert.equal(await app.execute("return document.getElementById('root') !== null;"), true);
  });

  test("the embedded files are served, unknown paths answer 404", async () => {
    const answer = await app.driver.executeAsync(
      `const done = arguments[0];
       const probe = (path) => fetch(path).then(async (r) => [path, r.status, (await r.text()).length]);
       const scripts = [...document.scripts].filter((s) => s.src).map((s) => new URL(s.src).pathname);
       Promise.all(["/index.html", ...scripts, "/missing.js", "/assets/nope.css"].map(probe)).then(done);`,
    );
    const found = answer.slice(0, -2);
    assert.ok(found.length >= 2, "the page and its script");
    for (const [path, status, length] of found) assert.ok(status === 200 && length > 0, path);
    assert.deepEqual(answer.slice(-2).map(([, status]) => status), [404, 404]);
    // Module scripts run only when served with a JavaScript type: the page has rendered.
    assert.ok(await app.execute("return document.getElementById('root').childElementCount > 0;"));
  });

  test("start-up opens no connection to the sound server", async (t) => {
    if (!soundServerRunning()) return t.skip("no sound server to ask");
    // With a server that answers, a listing that fails or does not parse fails the test.
    const clients = JSON.parse(execFileSync("pactl", ["--format=json", "list", "clients"], { encoding: "utf8" }));
    const ours = new Set(app.pids().map(String));
    assert.ok(ours.size > 0);
    const connected = clients.filter((c) => ours.has(c.properties?.["application.process.id"]));
    assert.deepEqual(connected, []);
  });

  test("at-once commands answer from the router", async () => {
    // Early in the suite: the Schumann switch is still off, as after every start.
    assert.deepEqual(await app.invoke("toggle_schumann"), { ok: true, value: true });
    assert.deepEqual(await app.invoke("toggle_schumann"), { ok: true, value: false });
    assert.deepEqual(await app.invoke("get_schumann_hz"), { ok: true, value: 0 });
    const tone = await app.invoke("get_tageston", { ignored: 1 });
    assert.equal(tone.ok, true, tone.error);
    assert.deepEqual(Object.keys(tone.value), ["hz", "cents_from_base", "date"]);
    assert.equal(typeof tone.value.hz, "number");
    assert.match(tone.value.date, /^\d{4}-\d{2}-\d{2}$/);
    assert.deepEqual(await app.invoke("get_tageston_cached"), tone);
  });

  test("names the router does not hold are refused by name", async () => {
    for (const name of ["no_such_command", "get_tageston ", "Get_tageston", ""]) {
      assert.deepEqual(await app.invoke(name), { ok: false, error: `command ${name} not found` });
    }
  });

  test("arguments are typed before the body runs", async () => {
    const cases = [
      [{ positionMs: 1.5 }, "got a number written as a fraction"],
      [{ positionMs: -1 }, "got a negative number"],
      [{ positionMs: "1500" }, "got a string"],
      [{}, "the key is missing"],
    ];
    for (const [args, reason] of cases) {
      const answer = await app.invoke("seek_local", args);
      assert.equal(answer.ok, false, JSON.stringify(args));
      assert.equal(
        answer.error,
        `invalid argument \`positionMs\` of command seek_local: expected a non-negative integer, ${reason}`,
      );
    }
  });

  test("a call whose arguments cannot be sent or parsed is rejected by name and the next is answered", async () => {
    // Built in the page: a lone surrogate would not survive the driver's own JSON.
    const answers = await app.driver.executeAsync(
      `const done = arguments[0];
       const settle = (p) => p.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
       const cyclic = {};
       cyclic.self = cyclic;
       const calls = [
         ["scan_local_directory", { path: String.fromCharCode(0xd800) }],
         ["play_local_track", { path: "a" + String.fromCharCode(0xdc00) + ".flac", sourceHz: null }],
         ["seek_local", { positionMs: 1n }],
         ["start_stimmton", { hz: cyclic }],
       ];
       Promise.all(calls.map(([name, args]) =>
         settle(window.__VELUTONE__.invoke(name, args)).then(async (answer) =>
           [name, answer, await settle(window.__VELUTONE__.invoke("get_schumann_hz"))])))
         .then(done);`,
    );
    assert.equal(answers.length, 4);
    for (const [name, answer, next] of answers) {
      assert.equal(answer.ok, false, name);
      assert.equal(typeof answer.error, "string", name);
      assert.ok(answer.error.startsWith(`invalid arguments of command ${name}: `), answer.error);
      assert.deepEqual(next, { ok: true, value: 0 }, `after ${name}`);
    }
    assert.match(answers[0][1].error, /surrogate/);
  });

  test("a call nested deeper than 128 levels is refused by name and the next is answered", async () => {
    // Sent as the page sends every call, with the argument's text swapped for `levels` nested
    // arrays on its way to the host (the message's own object and args are two more levels).
    const tooDeep = (name) => `invalid arguments of command ${name}: nesting deeper than 128 levels`;
    const cases = [
      ["plugin:opener|open_url", "url", 1_000_000, tooDeep("plugin:opener|open_url")],
      ["plugin:opener|open_url", "url", 100_000, tooDeep("plugin:opener|open_url")],
      ["seek_local", "positionMs", 1_000_000, tooDeep("seek_local")],
      ["plugin:opener|open_url", "url", 127, tooDeep("plugin:opener|open_url")],
      ["plugin:opener|open_url", "url", 126, "plugin:opener|open_url: `url` must be a string"],
    ];
    const answers = await app.driver.executeAsync(
      `const [cases, done] = arguments;
       const handler = window.webkit.messageHandlers.velutone;
       const post = handler.postMessage.bind(handler);
       const settle = (p) => p.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
       (async () => {
         const answers = [];
         for (const [name, key, levels] of cases) {
           const deep = "[".repeat(levels) + "]".repeat(levels);
           handler.postMessage = (message) => {
             delete handler.postMessage;
             post(message.replace('"deep"', deep));
           };
           const answer = await settle(window.__VELUTONE__.invoke(name, { [key]: "deep" }));
           answers.push([answer, await settle(window.__VELUTONE__.invoke("get_schumann_hz"))]);
         }
         return answers;
       })().then(done);`,
      [cases.map(([name, key, levels]) => [name, key, levels])],
    );
    assert.equal(answers.length, cases.length);
    cases.forEach(([name, , levels, error], i) => {
      const expected = [{ ok: false, error }, { ok: true, value: 0 }];
      assert.deepEqual(answers[i], expected, `${name} at ${levels} levels`);
    });
  });

  test("paths holding a NUL byte name no folder and no file", async () => {
    const folder = mkdtempSync(join(tmpdir(), "velutone-nul-"));
    try {
      writeFileSync(join(folder, "x.flac"), "not audio");
      assert.deepEqual(await app.invoke("scan_local_directory", { path: `${folder}\u0000` }), {
        ok: false,
        error: "Directory not found",
      });
      const missing = await app.invoke("analyze_local_track", { path: join(folder, "none.wav") });
      assert.equal(missing.ok, false);
      assert.deepEqual(
        await app.invoke("analyze_local_track", { path: `${join(folder, "x.flac")}\u0000.wav` }),
        missing,
      );
      const listed = await app.invoke("scan_local_directory", { path: folder });
      assert.deepEqual(listed.ok && listed.value.map((t) => t.filename), ["x.flac"]);
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });

  test("seek_local takes a non-negative integer position", async () => {
    // No local session plays: the position is taken and nothing is stored.
    assert.deepEqual(await app.invoke("seek_local", { positionMs: 1500 }), { ok: true, value: null });
  });

  test("start_stimmton with hz null is refused and the tone that plays goes on", async (t) => {
    if (!soundServerRunning()) return t.skip("no sound server");
    assert.deepEqual(await app.invoke("start_stimmton", { hz: 440 }), { ok: true, value: null });
    await app.waitForOutput((out) => out.includes("[Stimmton] A4 = 440.00 Hz"));
    assert.deepEqual(await app.invoke("start_stimmton", { hz: null }), {
      ok: false,
      error: "invalid argument `hz` of command start_stimmton: expected a number, got null",
    });
    const samples = await recordSink(0.6);
    assert.ok(rms(samples.subarray(9600)) > 0.1, `the tone stopped (rms ${rms(samples)})`);
    assert.doesNotMatch(app.output(), /\[Stimmton\] (Stopped|Fade-out complete)/);
    assert.deepEqual(await app.invoke("stop_stimmton"), { ok: true, value: null });
    await app.waitForOutput((out) => out.includes("[Stimmton] Stopped"));
  });

  test("host functions outside the permission table are refused", async () => {
    for (const name of ["plugin:process|exit", "plugin:window|set_size", "plugin:fs|read_file"]) {
      assert.deepEqual(await app.invoke(name, { code: 0 }), { ok: false, error: `${name} not allowed` });
    }
    // The program is still there and answering.
    assert.equal((await app.invoke("no_such_command")).error, "command no_such_command not found");
  });

  test("listening gives a listener id and unlistening ends it", async () => {
    const id = await app.listen("now-playing");
    assert.equal(typeof id, "number");
    assert.deepEqual(await app.invoke("plugin:event|unlisten", { event: "now-playing", id }), {
      ok: true,
      value: null,
    });
  });

  test("after a reload the page has a working bridge again", async () => {
    await app.driver.request("POST", app.driver.session("/refresh"), {});
    await app.waitForPage();
    assert.deepEqual(await app.invoke("get_schumann_hz"), { ok: true, value: 0 });
    const id = await app.listen("now-playing");
    assert.equal(typeof id, "number");
  });

  test("the self-updater is registered once the window exists", async () => {
    const check = await app.invoke("plugin:updater|check");
    if (!check.ok) assert.doesNotMatch(check.error, /not (allowed|available)$/);
    assert.deepEqual(await app.invoke("plugin:updater|download_and_install", { rid: 999, onEvent: 1 }), {
      ok: false,
      error: "plugin:updater|download_and_install: unknown rid",
    });
  });

  test("the link opener hands only mailto, tel, http and https to the system", async () => {
    for (const url of ["file:///etc/passwd", "javascript:alert(1)", "ftp://example.org/", "velutone://localhost/"]) {
      const answer = await app.invoke("plugin:opener|open_url", { url });
      assert.deepEqual(answer, { ok: false, error: `plugin:opener|open_url: ${url} is not allowed` });
    }
  });

  test("the window shrinks to 400 x 600 and no further, and grows without limit", async () => {
    let rect = await app.setWindowRect({ width: 300, height: 300 });
    assert.deepEqual([rect.width, rect.height], [400, 600]);
    rect = await app.setWindowRect({ width: 1400, height: 1100 });
    assert.deepEqual([rect.width, rect.height], [1400, 1100]);
    rect = await app.setWindowRect({ width: 480, height: 720 });
    assert.deepEqual([rect.width, rect.height], [480, 720]);
  });

  test("a screenshot of the window is saved", async () => {
    const file = await app.screenshot("host-main-window");
    assert.ok(existsSync(file) && statSync(file).size > 1000, file);
  });
});
