import { describe, expect, it } from 'vitest';
import { resolve } from 'node:path';
import madge from 'madge';

// The page's modules form layers: the shell bridge and the REST client at the bottom, the small
// helpers beside them, the stores above them, screens and controllers on top, and `app/`, which
// composes the screens, above all. An import that points back down-up turns into a circle, where
// load order decides which module sees the other still undefined.

const root = `${resolve(__dirname, '..')}/`;

async function graph() {
  const result = await madge(`${root}src`, {
    baseDir: `${root}src`,
    fileExtensions: ['ts', 'tsx'],
    tsConfig: `${root}tsconfig.json`,
  });
  return result;
}

describe('module layers', () => {
  it('has no import circle', async () => {
    expect((await graph()).circular()).toEqual([]);
  });

  it('keeps the REST client and the shell bridge free of everything above them', async () => {
    const deps = (await graph()).obj();
    const low = Object.keys(deps).filter((m) => m.startsWith('api/') || m.startsWith('shell/'));
    expect(low).toContain('api/client.ts');
    const upward = low.flatMap((m) => deps[m].filter((d) => !d.startsWith('api/') && !d.startsWith('shell/')).map((d) => `${m} -> ${d}`));
    expect(upward).toEqual([]);
  });

  it('keeps the stores free of the screens and of app/, and the screens free of app/', async () => {
    const deps = (await graph()).obj();
    const below = ['api/', 'shell/', 'lib/', 'stores/'];
    const stores = Object.keys(deps).filter((m) => m.startsWith('stores/'));
    expect(stores).toContain('stores/clock.ts');
    const fromStores = stores.flatMap((m) => deps[m].filter((d) => !below.some((l) => d.startsWith(l))).map((d) => `${m} -> ${d}`));
    expect(fromStores).toEqual([]);
    const composed = Object.keys(deps).filter((m) => !m.startsWith('app/') && m !== 'main.tsx');
    const intoApp = composed.flatMap((m) => deps[m].filter((d) => d.startsWith('app/')).map((d) => `${m} -> ${d}`));
    expect(intoApp).toEqual([]);
  });
});
