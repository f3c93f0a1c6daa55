// The page in the real program: its shell, the concert-pitch panel, the tone rows and the tabs.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { startApp } from "./lib/app.mjs";
import { chooseOwnPitch, findElement, SELECT_ALL_AND_DELETE, sendKeys } from "./lib/layout.mjs";
import { clickText, pageText, styleOf, todayShown, waitForText, waitUntil } from "./lib/page.mjs";
import { peakHz, recordSink, rms, soundServerRunning } from "./lib/sound.mjs";

const stored = (app, key) => app.execute("return localStorage.getItem(arguments[0]);", [key]);

describe("page", () => {
  let app;
  let tageston;
  before(async () => {
    app = await startApp();
    tageston = (await app.invoke("get_tageston")).value;
    await waitForText(app, `Tageston ${todayShown()}`);
  });
  after(async () => {
    await app?.close();
  });

  test("shows the wordmark, today's tone of the day, the three rows and the tabs", async () => {
    const text = await pageText(app);
    for (const part of [
      "OrvennaVelutone",
      `Tageston ${todayShown()}${tageston.hz.toFixed(1)} Hz`,
      "Tageston432 HzEigener Wert",
      "Schumann Generator—",
      "Stimmton  A4—",
      "Live StreamMediathekEigene Musik",
      "Gestimmt nach dem Klang des Tages",
      "The Orvenna Radio Network",
    ]) {
      assert.ok(text.includes(part), `${JSON.stringify(part)} in ${JSON.stringify(text)}`);
    }
    assert.equal(await styleOf(app, "Live Stream", "textTransform"), "uppercase");
    assert.equal(await styleOf(app, "Live Stream", "color"), "rgb(168, 212, 168)");
    assert.equal(await styleOf(app, "Mediathek", "color"), "rgb(122, 114, 104)");
    assert.equal(
      await app.execute("return getComputedStyle(document.body).backgroundColor;"),
      "rgb(10, 12, 15)",
    );
    assert.match(await styleOf(app, "Orvenna", "fontFamily"), /Cormorant Garamond/);
    await app.screenshot("page-stream");
  });

  test("the mode row and the Schumann switch follow clicks and are kept in local storage", async () => {
    await clickText(app, "432 Hz");
    await waitForText(app, "432.0 Hz");
    assert.equal(await stored(app, "orvenna-velutone-kammerton-mode"), "432");
    await clickText(app, "Eigener Wert");
    await waitUntil(
      () => app.execute("return document.querySelector('input[inputmode=decimal]')?.value ?? null;"),
      (v) => v === "432",
      { what: "custom field" },
    );
    assert.equal(await stored(app, "orvenna-velutone-kammerton-mode"), "custom");

    await clickText(app, "Schumann Generator");
    await waitForText(app, "Schumann Generator7.83 Hz");
    assert.equal(await stored(app, "orvenna-velutone-schumann"), "on");
    await clickText(app, "Schumann Generator");
    await waitForText(app, "Schumann Generator—");
    assert.equal(await stored(app, "orvenna-velutone-schumann"), "off");
    await clickText(app, "Tageston", "span");
    assert.equal(await stored(app, "orvenna-velutone-kammerton-mode"), "tageston");
  });

  test("the tuning tone sounds at the pitch in force", async (t) => {
    if (!soundServerRunning()) return t.skip("no sound server");
    await clickText(app, "Stimmton  A4");
    await waitForText(app, `Stimmton  A4${tageston.hz.toFixed(1)} Hz`);
    const tone = await recordSink(1);
    assert.ok(rms(tone) > 0.05, "the tone is audible");
    assert.ok(Math.abs(peakHz(tone, 380, 480) - tageston.hz) < 0.5);

    // A new pitch shows at once but reaches the tone only with its next start.
    await clickText(app, "432 Hz");
    await waitForText(app, "Stimmton  A4432.0 Hz");
    await clickText(app, "Stimmton  A4");
    await waitForText(app, "Stimmton  A4—");
    await clickText(app, "Stimmton  A4");
    await waitForText(app, "Stimmton  A4432.0 Hz");
    const retuned = await recordSink(1);
    assert.ok(Math.abs(peakHz(retuned, 380, 480) - 432) < 0.5);
    await clickText(app, "Stimmton  A4");
    await waitForText(app, "Stimmton  A4—");
    await clickText(app, "Tageston", "span");
  });

  test("an own pitch typed with a comma sounds, and text the field cannot read is marked", async (t) => {
    if (!soundServerRunning()) return t.skip("no sound server");
    const field = () =>
      app.execute(
        `const el = document.querySelector("input[inputmode=decimal]");
         return [el.value, el.getAttribute("aria-invalid"), getComputedStyle(el).color];`,
      );
    await chooseOwnPitch(app, "440,5", 440.5);
    const [, , taken] = await field();
    await clickText(app, "Stimmton  A4");
    await waitForText(app, "Stimmton  A4440.5 Hz");
    const tone = await recordSink(1);
    assert.ok(rms(tone) > 0.05, "the tone is audible");
    const heard = peakHz(tone, 380, 480);
    assert.ok(Math.abs(heard - 440.5) < 0.2, `the sink plays ${heard} Hz`);
    await clickText(app, "Stimmton  A4");
    await waitForText(app, "Stimmton  A4—");

    // Text that gives no number stays in the field, marked, while 432 is in force.
    const input = await findElement(app, "input[inputmode=decimal]");
    await sendKeys(app, input, SELECT_ALL_AND_DELETE);
    await sendKeys(app, input, "abc");
    const [text, , color] = await waitUntil(field, ([, i]) => i === "true", { what: "the field marked" });
    assert.equal(text, "abc");
    assert.notEqual(color, taken, "the marked field is drawn in another colour");
    assert.equal(await stored(app, "orvenna-velutone-kammerton-custom"), "432");
    await clickText(app, "Stimmton  A4");
    await waitForText(app, "Stimmton  A4432.0 Hz");
    const fallback = await recordSink(1);
    assert.ok(Math.abs(peakHz(fallback, 380, 480) - 432) < 0.2, "the sink plays 432 Hz");
    await clickText(app, "Stimmton  A4");
    await waitForText(app, "Stimmton  A4—");
    await clickText(app, "Tageston", "span");
  });

  test("each tab shows its own view", async () => {
    // The tab row animates its colours; wait for the new tab to be drawn active.
    const select = async (label) => {
      await clickText(app, label);
      await waitUntil(
        () =>
          Promise.all(
            [label, "Live Stream", "Mediathek", "Eigene Musik"].map((l) =>
              styleOf(app, l, "color"),
            ),
          ),
        ([active, ...all]) =>
          active === "rgb(168, 212, 168)" && all.filter((c) => c === active).length === 1,
        { what: `tab ${label} drawn active` },
      );
    };
    await select("Mediathek");
    await waitForText(app, "Titel · 428.7 → ");
    await app.screenshot("page-mediathek");
    await select("Eigene Musik");
    await waitForText(app, "0 Dateien · Ziel: ");
    await app.screenshot("page-dateien");
    await select("Live Stream");
    await waitForText(app, "Bereit");
  });
});
