import { readFileSync } from 'node:fs';
import { connect } from 'node:net';
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

// In development the assistant engine is reached through this server (/orvane/health and the host
// WebSocket /orvane/v1/host), as the desktop shell is not there to find it. MNERA_ASSISTANT_URL
// names another address than its fixed one.
const assistant = new URL(process.env.MNERA_ASSISTANT_URL || 'http://127.0.0.1:8767');

// Does anything accept connections at the assistant engine's address (within half a second)?
function assistantListens() {
  return new Promise((resolve) => {
    const socket = connect({ host: assistant.hostname, port: Number(assistant.port) || 80 });
    const done = (up) => {
      socket.destroy();
      resolve(up);
    };
    socket.setTimeout(500, () => done(false));
    socket.once('connect', () => done(true));
    socket.once('error', () => done(false));
  });
}

// The page asks for the assistant engine every few seconds; while none runs, it gets a plain 502
// from here instead of a proxy error on the console each time.
async function quietWhenAbsent(req, res) {
  if (await assistantListens()) return undefined;
  if (!res) return false;
  res.writeHead(502, { 'content-type': 'text/plain' });
  res.end(`No assistant engine answers on ${assistant.host}`);
  return req.url;
}

// The project's one version, from the VERSION file at the source root (the programs' build reads
// the same file); the page knows it as __MNERA_VERSION__.
const version = readFileSync(new URL('../../VERSION', import.meta.url), 'utf8').split('\n')[0].trim();

// Every view is a chunk of its own (see App.tsx), so the first view loads only what it needs.
// The bundle is embedded in the desktop shell and served from its own origin, so every asset is
// addressed from the root and nothing is fetched from elsewhere at run time. `npm run preview`
// serves the built bundle on port 4489, an origin the engine admits by default.
export default defineConfig({
  base: '/',
  plugins: [react(), tailwindcss()],
  define: { __MNERA_VERSION__: JSON.stringify(version) },
  build: { outDir: 'dist', emptyOutDir: true, assetsInlineLimit: 0 },
  server: {
    port: 1420,
    strictPort: true,
    proxy: {
      '/orvane': { target: assistant.origin, ws: true, bypass: quietWhenAbsent, rewrite: (path) => path.replace(/^\/orvane/, '') },
    },
  },
  preview: { port: 4489, strictPort: true },
});
