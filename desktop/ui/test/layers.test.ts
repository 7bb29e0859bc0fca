import { describe, expect, it } from 'vitest';
import { resolve } from 'node:path';
import madge from 'madge';

// The page's modules form layers: the shell bridge and the REST client at the bottom, the
// stores above them, screens and controllers on top. An import that points back down-up turns
// into a circle, where load order decides which module sees the other still undefined.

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
});
