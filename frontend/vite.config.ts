// Builds the front end into dist/ and writes dist/build-id.json. The same id is
// compiled into the bundle, so an open page can tell when the served front end
// was replaced and offer a reload.
/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from 'vite';
import { randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { resolve } from 'node:path';

const buildId = `${Date.now().toString(36)}-${randomBytes(4).toString('hex')}`;

function buildIdFile(): Plugin {
  let outDir = 'dist';
  return {
    name: 'velmo-build-id',
    apply: 'build',
    configResolved(config) {
      outDir = resolve(config.root, config.build.outDir);
    },
    closeBundle() {
      writeFileSync(resolve(outDir, 'build-id.json'), JSON.stringify({ id: buildId }) + '\n');
    },
  };
}

export default defineConfig({
  define: { __VELMO_BUILD_ID__: JSON.stringify(buildId) },
  plugins: [buildIdFile()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    rollupOptions: {
      // The editor library marks its modules "use client" for server-rendering
      // frameworks; the directive means nothing in a browser-only bundle.
      onwarn(warning, warn) {
        if (warning.code === 'MODULE_LEVEL_DIRECTIVE') return;
        warn(warning);
      },
    },
  },
  server: { proxy: { '/api': 'http://127.0.0.1:8720' } },
  test: { include: ['src/**/*.test.{ts,tsx}'], environment: 'node' },
});
