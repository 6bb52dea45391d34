import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { readFileSync } from "node:fs";
import type { Plugin } from "vite";

// The service, website and status-page addresses are settings of the build;
// the default is the local stand-in of the service that `make run` starts.
const localService = "http://localhost:3040";
const setting = (name: string) => JSON.stringify(process.env[name] || localService);

// The loading screen shows the word marks before the script runs, so they
// are also written under fixed names beside the script's hashed copies.
function fixedNameLogos(): Plugin {
  return {
    name: "quillmoor-fixed-name-logos",
    generateBundle() {
      for (const mode of ["dark", "light"]) {
        const fileName = `assets/logo-wordmark-${mode}.svg`;
        this.emitFile({ type: "asset", fileName, source: readFileSync(new URL(`src/${fileName}`, import.meta.url)) });
      }
    },
  };
}

// A development server started beside the program (QUILLMOOR_LOOPBACK_ENDPOINT_FILE
// set) hands the page the program's loopback endpoint, to loopback callers only.
function loopbackEndpoint(): Plugin {
  return {
    name: "quillmoor-loopback-endpoint",
    configureServer(server) {
      server.middlewares.use("/__quillmoor/loopback-endpoint", (request, response) => {
        const file = process.env.QUILLMOOR_LOOPBACK_ENDPOINT_FILE;
        const local = ["127.0.0.1", "::1", "::ffff:127.0.0.1"].includes(request.socket.remoteAddress ?? "");
        if (!file || !local) return void ((response.statusCode = 404), response.end());
        response.setHeader("Content-Type", "application/json");
        response.setHeader("Cache-Control", "no-store");
        response.end(readFileSync(file));
      });
    },
  };
}

export default defineConfig({
  plugins: [react(), fixedNameLogos(), loopbackEndpoint()],
  define: {
    __SERVICE_URL__: setting("QUILLMOOR_SERVICE_URL"),
    __WEBSITE_URL__: setting("QUILLMOOR_WEBSITE_URL"),
    __STATUS_URL__: setting("QUILLMOOR_STATUS_URL"),
  },
  build: {
    outDir: process.env.QUILLMOOR_WEB_OUT || "dist",
    emptyOutDir: true,
    // One script module and one style sheet; pictures stay files of their own.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/main-[hash].js",
        assetFileNames: (asset) =>
          asset.names[0]?.endsWith(".css") ? "assets/main-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
  server: { port: 1420, strictPort: true },
  test: { include: ["src/**/*.test.ts"] },
});
