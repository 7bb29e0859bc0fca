import { describe, expect, it } from 'vitest';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { basename, dirname, resolve } from 'node:path';

// The npm scripts of this folder name files that exist (a renamed runner leaves a script dead).
const root = resolve(__dirname, '..');
const scripts = (JSON.parse(readFileSync(resolve(root, 'package.json'), 'utf8')) as { scripts: Record<string, string> }).scripts;

// The files a script's word stands for: itself, or, with a * in its last part, what the shell
// expands it to.
function filesOf(word: string): string[] {
  const name = basename(word);
  if (!name.includes('*')) return existsSync(resolve(root, word)) ? [word] : [];
  const dir = resolve(root, dirname(word));
  const pattern = new RegExp(`^${name.split('*').map((part) => part.replace(/[.+?^${}()|[\]\\]/g, '\\$&')).join('[^/]*')}$`);
  return existsSync(dir) ? readdirSync(dir).filter((f) => pattern.test(f)) : [];
}

describe('npm scripts', () => {
  it.each(Object.entries(scripts))('%s names only files that exist', (_name, command) => {
    const paths = command.split(/\s+/).filter((word) => /^[\w./*-]+\.(m?js|ts)$/.test(word) || /^[\w.-]+\/$/.test(word));
    expect(paths.filter((p) => filesOf(p).length === 0)).toEqual([]);
  });

  it('runs the end-to-end tests by their file names', () => {
    // Node.js 22 takes a folder given to --test for a module to run, and runs no test.
    const args = scripts.e2e.split(/node --test\b/)[1]?.trim().split(/\s+/).filter((a) => !a.startsWith('-')) ?? [];
    expect(args.filter((a) => a.endsWith('/'))).toEqual([]);
    expect(args.flatMap(filesOf).filter((f) => f.endsWith('.e2e.test.mjs'))).not.toEqual([]);
  });
});
