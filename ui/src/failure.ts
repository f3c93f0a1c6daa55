// How the page words a failed command where the listener looks: "Fehler: " and the message the
// command was rejected with.

/** The text of a rejection: the command's message string, or an error's message. */
export const messageOf = (e: unknown) =>
  typeof e === "string" ? e : e instanceof Error ? e.message : String(e);

/** "Fehler: " and the rejection's message. */
export const failureText = (e: unknown) => `Fehler: ${messageOf(e)}`;
