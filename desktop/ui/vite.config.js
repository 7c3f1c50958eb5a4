import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

// Every view is a chunk of its own (see App.tsx), so the first view loads only what it needs.
// The bundle is embedded in the desktop shell and served from its own origin, so every asset is
// addressed from the root and nothing is fetched from elsewhere at run time.
export default defineConfig({
  base: '/',
  plugins: [react(), tailwindcss()],
  build: { outDir: 'dist', emptyOutDir: true, assetsInlineLimit: 0 },
  // In development the assistant engine is reached through this server (/orvane/health and the
  // host WebSocket /orvane/v1/host), as the desktop shell is not there to find it.
  server: {
    port: 1420,
    strictPort: true,
    proxy: { '/orvane': { target: 'http://127.0.0.1:8767', ws: true, rewrite: (path) => path.replace(/^\/orvane/, '') } },
  },
});
