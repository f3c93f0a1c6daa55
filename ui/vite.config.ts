import { defineConfig } from "vitest/config";

// The page is served from the program's embedded assets under a custom URI scheme; relative
// asset URLs keep it independent of the scheme and host.
export default defineConfig({
  base: "./",
  oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: false,
    reportCompressedSize: false,
  },
  test: {
    environment: "jsdom",
    globals: true,
    include: ["test/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    setupFiles: ["test/setup.ts"],
    // The tests run beside builds on a shared machine; a loaded one is slow, not wrong.
    testTimeout: 30_000,
  },
});
