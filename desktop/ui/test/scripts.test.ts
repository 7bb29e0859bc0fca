import { describe, expect, it } from 'vitest';
import { existsSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';

// The npm scripts of this folder name files that exist (a renamed runner leaves a script dead).
const root = resolve(__dirname, '..');
const scripts = (JSON.parse(readFileSync(resolve(root, 'package.json'), 'utf8')) as { scripts: Record<string, string> }).scripts;

describe('npm scripts', () => {
  it.each(Object.entries(scripts))('%s names only files that exist', (_name, command) => {
    const paths = command.split(/\s+/).filter((word) => /^[\w./-]+\.(m?js|ts)$/.test(word) || /^[\w.-]+\/$/.test(word));
    expect(paths.filter((p) => !existsSync(resolve(root, p)))).toEqual([]);
  });

  it('runs the end-to-end tests', () => {
    expect(scripts.e2e).toMatch(/node --test\b.* e2e\/$/);
  });
});
