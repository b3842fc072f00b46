import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// The built tree in dist/ is embedded into the program and served from the
// site root, so asset URLs are absolute ("/static/..."): client-side routes
// such as /settings get index.html and must still find the bundles.
// Every emitted file except index.html carries a content hash in its name.
export default defineConfig({
  base: "/",
  plugins: [react()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "static",
    // Every asset is a file of its own (the logo included), never inlined.
    assetsInlineLimit: 0,
    rolldownOptions: {
      output: {
        entryFileNames: "static/js/[name]-[hash].js",
        // The decompressor is a chunk of its own, loaded with the history
        // importer when an import starts.
        codeSplitting: { groups: [{ name: "inflate", test: /node_modules[\\/]fflate/ }] },
        chunkFileNames: "static/js/[name]-[hash].js",
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith(".css"))
            ? "static/css/[name]-[hash][extname]"
            : "static/media/[name]-[hash][extname]",
      },
    },
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
  },
});
