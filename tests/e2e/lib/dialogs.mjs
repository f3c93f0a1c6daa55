// Answers the program's native file dialogs the way a user would, through the X server the window
// is on (xdotool: real key events to the focused dialog).
import { execFile } from "node:child_process";
import { statSync } from "node:fs";
import { promisify } from "node:util";

const exec = promisify(execFile);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const isFolder = (path) => statSync(path, { throwIfNoEntry: false })?.isDirectory() ?? false;

async function xdotool(app, ...args) {
  return (await exec("xdotool", args, { env: { ...process.env, DISPLAY: app.display } })).stdout.trim();
}

// Types `text` into the focused window. xdotool types a character the keyboard map lacks (ä, ö...)
// by mapping it to a spare key for a moment, and GTK, reading the map later, may see that key
// unmapped again and drop it; such characters go in through GTK's own input of a character by
// its code instead (Ctrl+Shift+U, the code in hex, space).
async function typeText(app, text) {
  for (const part of text.match(/[\x20-\x7e]+|[^\x20-\x7e]/gu) ?? []) {
    if (/^[\x20-\x7e]/.test(part)) {
      await xdotool(app, "type", "--delay", "10", part);
    } else {
      await xdotool(app, "key", "ctrl+shift+u");
      await xdotool(app, "type", "--delay", "10", part.codePointAt(0).toString(16));
      await xdotool(app, "key", "space");
    }
  }
}

// Waits for the dialog window titled `title` (the page's own call opened it) and answers its id.
export async function findDialog(app, title, timeoutMs = 20_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const found = await xdotool(app, "search", "--name", `^${title}$`).catch(() => "");
    if (found) return found.split("\n").pop();
    if (Date.now() > end) throw new Error(`no dialog "${title}" within ${timeoutMs} ms`);
    await sleep(100);
  }
}

// Types `path` into the open file dialog titled `title` and accepts it. A folder is typed with a
// trailing "/": the location entry then completes the names of its subfolders (inline, selected,
// when one name fits) and opens a list of them, and either would take the Return. The Delete drops
// an inline completion, and a Return with no row of the list chosen closes the list and reaches
// the dialog, which takes the typed folder.
export async function answerFileDialog(app, title, path) {
  const dialog = await findDialog(app, title);
  await sleep(300); // let it finish mapping before it takes the focus
  await xdotool(app, "windowfocus", "--sync", dialog);
  await xdotool(app, "key", "ctrl+l");
  if (isFolder(path)) {
    await typeText(app, `${path.replace(/\/+$/, "")}/`);
    await sleep(700); // the entry lists the folder and completes
    await xdotool(app, "key", "Delete");
  } else {
    await typeText(app, path);
  }
  await sleep(200);
  await xdotool(app, "key", "Return");
}

// Cancels the open dialog titled `title`.
export async function cancelDialog(app, title) {
  const dialog = await findDialog(app, title);
  await sleep(300);
  await xdotool(app, "windowfocus", "--sync", dialog);
  await xdotool(app, "key", "Escape");
}
