#!/usr/bin/env node
// Local stand-in of the Qorva workspace service: `node dev-api/server.js [--port N] [--host H]`.
// The first line printed is "dev-api listening on http://HOST:PORT" with the port actually bound.
import { createDevApi } from './src/app.js';

function usage(code) {
  const text = `usage: node dev-api/server.js [--host H] [--port N] [--access-ttl SECONDS] [--cors ORIGIN,...] [--no-history] [--quiet]
  env: HOST (127.0.0.1), PORT (3005), DEV_API_ACCESS_TTL (900), DEV_API_CORS_ORIGINS (*)
  demo sign-in: workspace "demo", demo@qorva.test / demo1234 (more accounts in dev-api/README.md)`;
  (code ? console.error : console.log)(text);
  process.exit(code);
}

function parseArgs(argv) {
  const opts = {
    host: process.env.HOST || '127.0.0.1',
    port: process.env.PORT ?? '3005',
    accessTtl: process.env.DEV_API_ACCESS_TTL,
    cors: process.env.DEV_API_CORS_ORIGINS,
    history: true,
    quiet: false,
  };
  for (let i = 0; i < argv.length; i += 1) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) usage(2);
      i += 1;
      return argv[i];
    };
    if (a === '--host') opts.host = value();
    else if (a === '--port') opts.port = value();
    else if (a === '--access-ttl') opts.accessTtl = value();
    else if (a === '--cors') opts.cors = value();
    else if (a === '--no-history') opts.history = false;
    else if (a === '--demo') opts.history = true;
    else if (a === '--quiet') opts.quiet = true;
    else if (a === '--help' || a === '-h') usage(0);
    else usage(2);
  }
  const port = Number(opts.port);
  if (!Number.isInteger(port) || port < 0 || port > 65535) usage(2);
  const baseConfig = {};
  if (opts.accessTtl !== undefined && opts.accessTtl !== '') {
    const ttl = Number(opts.accessTtl);
    if (!Number.isFinite(ttl)) usage(2);
    baseConfig.accessTokenTtlSeconds = ttl;
  }
  if (opts.cors) baseConfig.corsOrigins = opts.cors.split(',').map((s) => s.trim()).filter(Boolean);
  return { ...opts, port, baseConfig };
}

const opts = parseArgs(process.argv.slice(2));
const devApi = createDevApi({ baseConfig: opts.baseConfig, history: opts.history, quiet: opts.quiet });
try {
  const url = await devApi.listen(opts.port, opts.host);
  console.log(`dev-api listening on ${url}`);
  if (!opts.quiet) {
    console.log(`  API: ${url}/api/v1   control: ${url}/__dev/`);
    console.log('  demo sign-in: workspace "demo", demo@qorva.test / demo1234');
  }
} catch (err) {
  console.error(`dev-api: cannot listen on ${opts.host}:${opts.port}: ${err.message}`);
  process.exit(1);
}
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, () => devApi.close().then(() => process.exit(0)));
}
