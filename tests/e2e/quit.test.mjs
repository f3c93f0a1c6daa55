// Closing the window ends the program.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { test } from "node:test";
import { startApp } from "./lib/app.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test("closing the window quits the program", async () => {
  const app = await startApp();
  try {
    const [program] = app.pids();
    assert.ok(existsSync(`/proc/${program}`));
    await app.driver.request("DELETE", app.driver.session("/window"));
    for (let i = 0; i < 100 && existsSync(`/proc/${program}/exe`); i++) await sleep(50);
    assert.equal(existsSync(`/proc/${program}/exe`), false, "the program still runs");
  } finally {
    await app.close();
  }
});
