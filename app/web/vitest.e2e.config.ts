import { defineConfig } from "vitest/config";

// Browser tests against the real program (e2e/*.e2e.ts): one file at a
// time, since each starts its own server processes and browser, and with
// time limits that leave room for a loaded machine.
export default defineConfig({
  test: {
    include: ["e2e/**/*.e2e.ts"],
    environment: "node",
    fileParallelism: false,
    testTimeout: 90_000,
    hookTimeout: 60_000,
    teardownTimeout: 20_000,
  },
});
