import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startDevApi, client, request } from '../test-support/harness.js';

let srv;
let c;
let dir;
before(async () => {
  srv = await startDevApi();
  c = client(srv.base);
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dev-api-release-'));
  fs.writeFileSync(path.join(dir, 'qorva-hr_1.0.27_amd64.deb'), Buffer.from([0, 1, 2, 255]));
  fs.writeFileSync(path.join(dir, 'qorva-hr_1.0.27_amd64.deb.minisig'), 'untrusted comment: x\nsig\n');
});
after(() => {
  fs.rmSync(dir, { recursive: true, force: true });
  return srv.close();
});

const file = () => path.join(dir, 'qorva-hr_1.0.27_amd64.deb');

test('a published release is offered to older versions only, with its signature and download', async () => {
  await c.control('POST', '/reset', { history: false });
  assert.equal((await request(srv.base, 'GET', '/tamsel-app/linux/x86_64/1.0.26')).status, 204);

  const published = await c.control('POST', '/release', { file: file(), version: '1.0.27', notes: 'Fixes' });
  assert.equal(published.status, 200);
  assert.equal(published.body.name, 'qorva-hr_1.0.27_amd64.deb');

  const offer = await request(srv.base, 'GET', '/tamsel-app/linux/x86_64/1.0.26');
  assert.equal(offer.status, 200);
  assert.equal(offer.body.version, '1.0.27');
  assert.equal(offer.body.notes, 'Fixes');
  assert.equal(Buffer.from(offer.body.signature, 'base64').toString(), 'untrusted comment: x\nsig\n');
  const url = new URL(offer.body.url);
  assert.equal(url.origin, srv.base);

  const download = await fetch(offer.body.url);
  assert.equal(download.status, 200);
  assert.deepEqual([...new Uint8Array(await download.arrayBuffer())], [0, 1, 2, 255]);

  for (const current of ['1.0.27', '1.1']) {
    assert.equal((await request(srv.base, 'GET', `/tamsel-app/linux/x86_64/${current}`)).status, 204, current);
  }
  const check = await c.api('GET', '/tamsel-app/check-update');
  assert.equal(check.body.latest_version, '1.0.27');
  assert.equal(check.body.download_url, '/tamsel-app/download/qorva-hr_1.0.27_amd64.deb');

  await c.control('DELETE', '/release');
  assert.equal((await request(srv.base, 'GET', '/tamsel-app/linux/x86_64/1.0.26')).status, 204);
  assert.equal((await request(srv.base, 'GET', '/tamsel-app/download/qorva-hr_1.0.27_amd64.deb')).status, 404);
  assert.equal((await c.api('GET', '/tamsel-app/check-update')).body.latest_version, null);
});

test('publishing refuses what it cannot serve', async () => {
  const cases = [
    [{ file: 'relative.deb', version: '1.0.27' }, /absolute path/],
    [{ file: file(), version: 'v1.0.27' }, /dotted numbers/],
    [{ file: path.join(dir, 'missing.deb'), version: '1.0.27' }, /cannot read/],
    [{ file: file(), version: '1.0.27', signatureFile: path.join(dir, 'missing.minisig') }, /cannot read/],
  ];
  for (const [body, error] of cases) {
    const r = await c.control('POST', '/release', body);
    assert.equal(r.status, 400, JSON.stringify(body));
    assert.match(r.body.error, error);
  }
});
