// Builds the page into four files with fixed names (index.html, assets/app.js,
// assets/app.css, assets/logo.svg) that the program embeds. NORVAN_PAGE_OUT moves the output
// (CMake puts it in the build tree); NORVAN_UPDATE_URL is the version document of the
// download service, empty when none is configured.
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

export default defineConfig({
  base: './',
  plugins: [vue()],
  define: {
    __NORVAN_UPDATE_URL__: JSON.stringify(process.env.NORVAN_UPDATE_URL ?? ''),
  },
  build: {
    outDir: process.env.NORVAN_PAGE_OUT || 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    cssCodeSplit: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/app.js',
        chunkFileNames: 'assets/app.js',
        assetFileNames: (info) => (info.names?.[0] ?? info.name ?? '').endsWith('.css') ? 'assets/app.css' : 'assets/[name][extname]',
        codeSplitting: false,
      },
    },
  },
  test: {
    environment: 'happy-dom',
    silent: 'passed-only',
    include: ['tests/unit/**/*.test.ts'],
  },
})
