// A tiny W3C WebDriver client over fetch: only what the end-to-end tests use.

export class WebDriverError extends Error {
  constructor(method, path, value) {
    super(`${method} ${path}: ${value?.error ?? "error"}: ${value?.message ?? JSON.stringify(value)}`);
    this.value = value;
  }
}

export class WebDriver {
  constructor(baseUrl) {
    this.baseUrl = baseUrl;
    this.sessionId = null;
  }

  async request(method, path, body, timeoutMs = 60_000) {
    const response = await fetch(this.baseUrl + path, {
      method,
      headers: { connection: "close", ...(body === undefined ? {} : { "content-type": "application/json" }) },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
    const json = await response.json().catch(() => ({}));
    if (!response.ok) throw new WebDriverError(method, path, json.value);
    return json.value;
  }

  session(path) {
    if (!this.sessionId) throw new Error("no WebDriver session");
    return `/session/${this.sessionId}${path}`;
  }

  async status() {
    return this.request("GET", "/status", undefined, 2_000);
  }

  // Starting the program can take long on a loaded machine.
  async newSession(capabilities, timeoutMs = 180_000) {
    const value = await this.request("POST", "/session", { capabilities: { alwaysMatch: capabilities } }, timeoutMs);
    this.sessionId = value.sessionId;
    return value;
  }

  async deleteSession() {
    if (!this.sessionId) return;
    try {
      await this.request("DELETE", this.session(""), undefined, 20_000);
    } finally {
      this.sessionId = null;
    }
  }

  // Runs `script` (a function body) with `args`; the last argument is the completion callback.
  executeAsync(script, args = [], timeoutMs = 60_000) {
    return this.request("POST", this.session("/execute/async"), { script, args }, timeoutMs);
  }

  execute(script, args = []) {
    return this.request("POST", this.session("/execute/sync"), { script, args });
  }

  title() {
    return this.request("GET", this.session("/title"));
  }

  url() {
    return this.request("GET", this.session("/url"));
  }

  windowRect() {
    return this.request("GET", this.session("/window/rect"));
  }

  setWindowRect(rect) {
    return this.request("POST", this.session("/window/rect"), rect);
  }

  setTimeouts(timeouts) {
    return this.request("POST", this.session("/timeouts"), timeouts);
  }

  // The window's content as PNG bytes.
  async screenshot() {
    return Buffer.from(await this.request("GET", this.session("/screenshot")), "base64");
  }
}
