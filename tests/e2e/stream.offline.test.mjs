// The live-stream commands through the real program with no station to reach (inside offline.sh):
// the page's calls reach their bodies, the feed retries on its own and the stop ends it.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startApp } from "./lib/app.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const count = (text, needle) => text.split(needle).length - 1;

let app;
before(async () => {
  app = await startApp();
});
after(async () => {
  await app?.close();
});

test("play_stream without a station rejects with the client's message and starts the feed", async () => {
  assert.deepEqual(await app.invoke("get_now_playing"), { ok: true, value: null });
  const answer = await app.invoke("play_stream");
  assert.equal(answer.ok, false);
  assert.match(answer.error, /^(Failed to connect|Could not connect|Couldn't connect)/);
  // The feed was started before the request and tries every 5 s on its own.
  for (let i = 0; i < 50 && !app.output().includes("[Metadata] Error: "); i++) await sleep(100);
  assert.match(
    app.output(),
    /\[Metadata\] Error: WebSocket connect failed: Connection refused, reconnecting in 5s\.\.\.\n/,
  );
  assert.deepEqual(await app.invoke("get_now_playing"), { ok: true, value: null });
});

test("stop_stream answers null and stops the feed once", async () => {
  assert.deepEqual(await app.invoke("stop_stream"), { ok: true, value: null });
  assert.equal(count(app.output(), "[Metadata] Stopped\n"), 1);
  const attempts = count(app.output(), "[Metadata] Error: ");
  await sleep(5600);  // one pause of the feed: no attempt follows a stop
  assert.equal(count(app.output(), "[Metadata] Error: "), attempts);
  assert.deepEqual(await app.invoke("stop_stream"), { ok: true, value: null });
  assert.equal(count(app.output(), "[Metadata] Stopped\n"), 1);
});
