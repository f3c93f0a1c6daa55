// How the page words a failed command where the listener looks: "Fehler: " and the message the
// command was rejected with.

/** The text of a rejection: the command's message string, or an error's message. */
export const messageOf = (e: unknown) =>
  typeof e === "string" ? e : e instanceof Error ? e.message : String(e);

/** "Fehler: " and the rejection's message. */
export const failureText = (e: unknown) => `Fehler: ${messageOf(e)}`;

// The back end's answers to a start that a later start or a stop overtook: the listener ended it,
// so it is no failure to show.
const overtaken = new Set([
  "Stream stopped during buffering",
  "Track stopped during buffering",
  "File stopped before playback",
  "Stimmton stopped before playback",
]);

/** Whether a start's rejection says that a later start or a stop ended it. */
export const endedByListener = (e: unknown) => overtaken.has(messageOf(e));
