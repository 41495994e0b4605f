/// <reference types="node" />
/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import { resolve } from 'node:path';

const pages = ['index', 'pill', 'pill-guide', 'captions', 'card', 'helper'];

export default defineConfig({
  base: '/',
  // The product API server the pages talk to (empty: not configured); a
  // test build also takes a run-time override from the window.
  define: {
    __NUPI_API_BASE__: JSON.stringify(process.env.NUPI_API_BASE ?? ''),
    __NUPI_TEST_BUILD__: JSON.stringify(process.env.NUPI_TESTING === 'ON'),
    // The usage relay's project key; without it the queue stays off.
    __NUPI_POSTHOG_KEY__: JSON.stringify(process.env.NUPI_POSTHOG_KEY ?? ''),
  },
  build: {
    outDir: process.env.NUPI_WEB_OUT ?? 'dist',
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: { polyfill: true },
    rollupOptions: {
      input: {
        ...Object.fromEntries(pages.map((p) => [p, resolve(import.meta.dirname, `${p}.html`)])),
        // The event shim is a module of its own with its whole interface,
        // shared by every page.
        event: resolve(import.meta.dirname, 'src/shell/event.ts'),
      },
      preserveEntrySignatures: 'exports-only',
      output: {
        entryFileNames: 'assets/[name]-[hash:8].js',
        chunkFileNames: 'assets/[name]-[hash:8].js',
        assetFileNames: 'assets/[name]-[hash:8][extname]',
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts', 'tests/unit/**/*.test.ts'],
    environment: 'node',
  },
});
