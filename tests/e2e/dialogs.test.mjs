// The native folder picker, answered and cancelled as a user would.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startApp } from "./lib/app.mjs";
import { answerFileDialog, cancelDialog } from "./lib/dialogs.mjs";

let app;
let folder;
before(async () => {
  app = await startApp();
  await app.driver.setTimeouts({ script: 60_000 });
  folder = mkdtempSync(join(tmpdir(), "velutone-musik-"));
});
after(async () => {
  await app?.close();
  rmSync(folder, { recursive: true, force: true });
});

// A folder that holds subfolders makes the dialog's location entry complete their names.
const folders = [
  { name: "leer", subfolders: [] },
  { name: "Meine Müsik", subfolders: ["CD 1", "CD 2", "Bonus"] },
  { name: "Hörspiele", subfolders: ["Folge 1"] },
];
for (const { name, subfolders } of folders) {
  test(`the folder picker answers the chosen folder (${name}, ${subfolders.length} subfolders)`, async () => {
    const chosen = join(folder, name);
    for (const sub of subfolders) mkdirSync(join(chosen, sub), { recursive: true });
    mkdirSync(chosen, { recursive: true });
    const title = "Musikordner wählen";
    const answer = app.invoke("plugin:dialog|open", { directory: true, multiple: false, title });
    await answerFileDialog(app, title, chosen);
    assert.deepEqual(await answer, { ok: true, value: chosen });
  });
}

test("a cancelled folder picker answers null", async () => {
  const title = "Ordner wählen";
  const answer = app.invoke("plugin:dialog|open", { directory: true, title });
  await cancelDialog(app, title);
  assert.deepEqual(await answer, { ok: true, value: null });
});
