// What the PulseAudio sink of the test services plays, for the end-to-end tests.
import { execFileSync, spawn } from "node:child_process";

// True when a sound server answers (scripts/test starts one with a null sink).
export function soundServerRunning() {
  try {
    execFileSync("pactl", ["info"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

// Records `seconds` of the default sink's monitor: interleaved stereo float samples at `rate`.
// Fails when that much has not arrived within `seconds` + 5 s.
export function recordSink(seconds, rate = 48000) {
  const wanted = Math.round(seconds * rate) * 2 * 4;
  return new Promise((resolve, reject) => {
    const parec = spawn(
      "parec",
      ["-d", "@DEFAULT_MONITOR@", "--raw", "--format=float32le", `--rate=${rate}`, "--channels=2",
       "--latency-msec=20"],
      { stdio: ["ignore", "pipe", "pipe"] },
    );
    const chunks = [];
    let received = 0;
    let errors = "";
    const timer = setTimeout(() => parec.kill("SIGKILL"), (seconds + 5) * 1000);
    parec.stdout.on("data", (chunk) => {
      chunks.push(chunk);
      received += chunk.length;
      if (received >= wanted) parec.kill("SIGTERM");
    });
    parec.stderr.on("data", (chunk) => (errors += chunk));
    parec.once("error", reject);
    parec.once("exit", () => {
      clearTimeout(timer);
      if (received < wanted) return reject(new Error(`parec recorded ${received} of ${wanted} bytes: ${errors}`));
      const bytes = Buffer.concat(chunks).subarray(0, wanted);
      resolve(new Float32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + wanted)));
    });
  });
}

export function rms(samples) {
  let sum = 0;
  for (const s of samples) sum += s * s;
  return Math.sqrt(sum / Math.max(samples.length, 1));
}
