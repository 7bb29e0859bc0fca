// The update channel: the newest release of the desktop app, as the service publishes it. The
// control route /__dev/release publishes a package file and its minisign signature; the app's
// updater then finds it at /tamsel-app/{target}/{arch}/{current version} (204 while nothing newer
// is published), downloads it from /tamsel-app/download/{file name}, and the update check under
// /api/v1 names it as the latest version.
import fs from 'node:fs';
import path from 'node:path';
import { controllerControl } from './routes-controllers.js';

const releases = new WeakMap(); // per state (a reset starts with none)
const VERSION = /^\d+(\.\d+)*$/;
const CHANNEL = /^\/(tamsel-app|desktop-app)\/([A-Za-z0-9_-]+)\/([A-Za-z0-9_-]+)\/([^/]+)$/;
const DOWNLOAD = /^\/(tamsel-app|desktop-app)\/download\/([^/]+)$/;

function newer(a, b) {
  const pa = a.split('.').map(Number);
  const pb = b.split('.').map(Number);
  for (let i = 0; i < Math.max(pa.length, pb.length); i += 1) {
    const d = (pa[i] ?? 0) - (pb[i] ?? 0);
    if (d !== 0) return d > 0;
  }
  return false;
}

function problem(error, status = 400) {
  return { status, body: { error } };
}

// POST /__dev/release { file, version, signatureFile?, notes? } publishes; DELETE withdraws.
// The files are read at once, so later changes to them do not change what is served.
export function releaseControl(api, method, urlPath, body) {
  if (urlPath !== '/__dev/release') return null;
  const state = api.state();
  if (method === 'GET') return { status: 200, body: releases.get(state)?.summary ?? null };
  if (method === 'DELETE') {
    releases.delete(state);
    controllerControl(api, 'POST', '/__dev/update-check', { latestVersion: null, downloadUrl: null });
    return { status: 200, body: null };
  }
  if (method !== 'POST') return problem(`method ${method} not allowed`, 405);
  const { file, version, notes = null } = body ?? {};
  const signatureFile = body?.signatureFile ?? `${file}.minisig`;
  if (typeof file !== 'string' || !path.isAbsolute(file)) return problem('file must be an absolute path');
  if (typeof version !== 'string' || !VERSION.test(version)) return problem('version must be dotted numbers');
  if (typeof signatureFile !== 'string' || (notes !== null && typeof notes !== 'string')) return problem('bad signatureFile or notes');
  let bytes;
  let signature;
  try {
    bytes = fs.readFileSync(file);
    signature = fs.readFileSync(signatureFile);
  } catch (err) {
    return problem(`cannot read the release: ${err.message}`);
  }
  const name = path.basename(file);
  const summary = { version, name, size: bytes.length, notes, pubDate: new Date().toISOString() };
  releases.set(state, { summary, bytes, signature: signature.toString('base64') });
  controllerControl(api, 'POST', '/__dev/update-check', { latestVersion: version, downloadUrl: `/tamsel-app/download/${encodeURIComponent(name)}` });
  return { status: 200, body: summary };
}

// A request of the update channel → a function that answers it on `res`, or null for any other.
export function releaseRoute(state, method, urlPath, host) {
  if (method !== 'GET') return null;
  const channel = CHANNEL.exec(urlPath);
  const download = DOWNLOAD.exec(urlPath);
  if (!channel && !download) return null;
  const r = releases.get(state);
  return (res, headers) => {
    if (download) {
      if (!r || decodeURIComponent(download[2]) !== r.summary.name) {
        res.writeHead(404, { ...headers, 'Content-Type': 'text/plain' });
        return res.end('no such release file');
      }
      res.writeHead(200, { ...headers, 'Content-Type': 'application/octet-stream', 'Content-Length': r.bytes.length });
      return res.end(r.bytes);
    }
    const current = decodeURIComponent(channel[4]);
    if (!r || (VERSION.test(current) && !newer(r.summary.version, current))) {
      res.writeHead(204, headers);
      return res.end();
    }
    const body = JSON.stringify({
      version: r.summary.version,
      notes: r.summary.notes ?? '',
      pub_date: r.summary.pubDate,
      url: `http://${host}/${channel[1]}/download/${encodeURIComponent(r.summary.name)}`,
      signature: r.signature,
    });
    res.writeHead(200, { ...headers, 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(body) });
    return res.end(body);
  };
}
