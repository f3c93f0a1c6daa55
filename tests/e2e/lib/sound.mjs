// What the PulseAudio sink of the test services plays, for the end-to-end tests.
import { execFileSync, spawn } from "node:child_process";

// True when a sound server answers (scripts/test starts one with a null sink); false lets a sound
// test skip on a machine without one. Inside the test command (VELUTONE_SOUND_SERVER_REQUIRED=1)
// a missing server throws instead: the server the command started has gone.
export function soundServerRunning() {
  try {
    execFileSync("pactl", ["info"], { stdio: "ignore" });
    return true;
  } catch {
    if (process.env.VELUTONE_SOUND_SERVER_REQUIRED === "1")
      throw new Error("no sound server answers, though the test command started one");
    return false;
  }
}

// Records `seconds` of the default sink's monitor: interleaved stereo float samples at `rate`.
// The first `leadIn` seconds are dropped: they hold what the monitor buffered before the call.
// Fails when that much has not arrived within `seconds` + 5 s.
export function recordSink(seconds, rate = 48000, leadIn = 0.25) {
  const skipped = Math.round(leadIn * rate) * 2 * 4;
  const wanted = skipped + Math.round(seconds * rate) * 2 * 4;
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
      const bytes = Buffer.concat(chunks).subarray(skipped, wanted);
      resolve(new Float32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length)));
    });
  });
}

// How many of the program's streams on the sound server are playing (not corked): a released
// output keeps its stream corked for the next one.
export function playingStreams() {
  const listing = execFileSync("pactl", ["-f", "json", "list", "sink-inputs"], { encoding: "utf8" });
  return JSON.parse(listing).filter(
    (input) => input.properties?.["application.name"] === "Orvenna Velutone" && !input.corked,
  ).length;
}

// Writes `seconds` of a sine at `hz` to `file` (its type from the name), at half of full scale.
export function sine(file, hz, seconds, channels = 2) {
  const args = `-n -r 44100 -c ${channels} ${file} synth ${seconds} sine ${hz} gain -6`;
  execFileSync("sox", args.split(" "), { stdio: "pipe" });
}

// Writes an Ogg Vorbis sine of `hz` and `seconds` to `file` (a live stream's body); answers `file`.
export function vorbisSine(file, hz, seconds) {
  const wav = `${file}.wav`;
  sine(wav, hz, seconds);
  execFileSync("ffmpeg", ["-v", "error", "-i", wav, "-c:a", "libvorbis", file], { stdio: "pipe" });
  return file;
}

// Writes an MP3 sine of `hz` and `seconds` to `file` (a lossy own file).
export function mp3Sine(file, hz, seconds) {
  const source = `sine=frequency=${hz}:duration=${seconds}`;
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", source, file], { stdio: "pipe" });
}

export function rms(samples) {
  let sum = 0;
  for (const s of samples) sum += s * s;
  return Math.sqrt(sum / Math.max(samples.length, 1));
}

// The left channel of `samples` (interleaved stereo, as recordSink answers them), Hann-windowed,
// and the Goertzel power of one frequency in it.
function windowedLeft(samples) {
  const n = Math.floor(samples.length / 2);
  const windowed = new Float32Array(n);
  for (let i = 0; i < n; i++) windowed[i] = samples[2 * i] * (0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (n - 1)));
  return windowed;
}
function power(windowed, hz, rate) {
  const coeff = 2 * Math.cos((2 * Math.PI * hz) / rate);
  let s1 = 0;
  let s2 = 0;
  for (let i = 0; i < windowed.length; i++) {
    const s0 = windowed[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

// The amplitude of the strongest component of the left channel between `lowHz` and `highHz`, in
// 1 Hz steps: about 0.5 for a sine of amplitude 0.5 there, near 0 when nothing sounds there.
export function levelIn(samples, lowHz, highHz, rate = 48000) {
  const windowed = windowedLeft(samples);
  let best = 0;
  for (let hz = lowHz; hz <= highHz; hz += 1) best = Math.max(best, power(windowed, hz, rate));
  return (4 * Math.sqrt(best)) / Math.max(windowed.length, 1);
}

// The frequency of the strongest component of the left channel of `samples` (interleaved stereo
// at `rate`, as recordSink answers them) between `lowHz` and `highHz`, found to 0.01 Hz.
export function peakHz(samples, lowHz, highHz, rate = 48000) {
  const windowed = windowedLeft(samples);
  let best = lowHz;
  for (const step of [1, 0.1, 0.01]) {
    const from = step === 1 ? lowHz : best - step * 10;
    const to = step === 1 ? highHz : best + step * 10;
    let bestPower = -1;
    for (let hz = from; hz <= to; hz += step) {
      const p = power(windowed, hz, rate);
      if (p > bestPower) [bestPower, best] = [p, hz];
    }
  }
  return best;
}
