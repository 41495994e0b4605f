/// <reference types="node" />
/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import { resolve } from 'node:path';

const pages = ['index', 'pill', 'pill-guide', 'captions', 'card', 'helper'];

export default defineConfig({
  base: '/',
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
