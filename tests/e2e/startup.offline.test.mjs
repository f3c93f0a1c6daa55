// Start-up needs neither network nor sound: with neither, the window still opens and answers.
// Runs inside offline.sh (see CMakeLists.txt).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { networkInterfaces } from "node:os";
import { after, before, test } from "node:test";
import { startApp } from "./lib/app.mjs";

let app;
before(async () => {
  app = await startApp();
});
after(async () => {
  await app?.close();
});

test("the test really runs without network and without a sound server", async () => {
  assert.deepEqual(Object.keys(networkInterfaces()), ["lo"]);
  assert.throws(() => execFileSync("pactl", ["info"], { stdio: "pipe" }));
});

test("the window opens with its page and the bridge answers", async () => {
  assert.equal(await app.driver.title(), "Orvenna Velutone");
  const rect = await app.windowRect();
  assert.deepEqual([rect.width, rect.height], [480, 720]);
  assert.deepEqual(await app.invoke("no_such_command"), {
    ok: false,
    error: "command no_such_command not found",
  });
  assert.equal((await app.invoke("seek_local", { positionMs: -1 })).ok, false);
  await app.screenshot("host-offline-window");
});

test("start-up printed nothing about audio or the network", async () => {
  assert.doesNotMatch(app.output(), /\[(Audio|CoreAudio|DIAG|Stream|Metadata)\]/);
});
