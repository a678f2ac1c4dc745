// The npm packages of the page's build (puppeteer-core, ws) for the tests
// and the benchmark, which live outside the page's folder: CMake passes the
// build's node_modules in VELOTRIX_PAGE_NODE_MODULES.
import { createRequire } from 'node:module';
import { join } from 'node:path';

const modules = process.env.VELOTRIX_PAGE_NODE_MODULES;
if (!modules) {
  console.error('VELOTRIX_PAGE_NODE_MODULES is not set: run this through ctest, or set it to the build\'s src/web/page/npm/node_modules');
  process.exit(2);
}

export const pageRequire = createRequire(join(modules, 'index.js'));
