import { describe, expect, it } from 'vitest';
import { forgetHeld, heldFor, holdFor, replaceHeld, trimHeld } from '../src/lib/heldForEmployee';

// The store is local storage itself: what it holds is what a later run of the program finds.

const stored = () => JSON.parse(localStorage.getItem('held_for_employee') ?? 'null') as unknown;

describe('what is held for each employee', () => {
  it('appends per employee and kind, forgets what was answered, and drops emptied entries', () => {
    holdFor('demo:A', 'appUsage', [{ n: 1 }, { n: 2 }]);
    holdFor('demo:A', 'appUsage', [{ n: 3 }]);
    holdFor('demo:B', 'activitySamples', [{ n: 1 }]);
    holdFor(null, 'appUsage', [{ n: 9 }]);
    expect(stored()).toEqual({ 'demo:A': { appUsage: [{ n: 1 }, { n: 2 }, { n: 3 }] }, 'demo:B': { activitySamples: [{ n: 1 }] } });

    forgetHeld('demo:A', 'appUsage', [{ n: 1 }, { n: 3 }]);
    expect(heldFor('demo:A', 'appUsage')).toEqual([{ n: 2 }]);
    forgetHeld('demo:B', 'activitySamples', [{ n: 1 }]);
    expect(stored()).toEqual({ 'demo:A': { appUsage: [{ n: 2 }] } });
    replaceHeld('demo:A', 'appUsage', []);
    expect(localStorage.getItem('held_for_employee')).toBeNull();
  });

  it.each<[string, () => void, unknown[]]>([
    ['replaced', () => localStorage.setItem('held_for_employee', JSON.stringify({ 'demo:A': { appUsage: [{ n: 7 }] } })), [{ n: 7 }, { n: 8 }]],
    ['removed', () => localStorage.removeItem('held_for_employee'), [{ n: 8 }]],
    ['unreadable', () => localStorage.setItem('held_for_employee', '{not json'), [{ n: 8 }]],
  ])('a store %s by another part of the page is read again before the next item', (_name, meanwhile, after) => {
    holdFor('demo:A', 'appUsage', [{ n: 1 }]);
    meanwhile();
    holdFor('demo:A', 'appUsage', [{ n: 8 }]);
    expect(stored()).toEqual({ 'demo:A': { appUsage: after } });
  });

  it.each<[string, (items: { n: string }[]) => { n: string }[], string[]]>([
    ['the oldest two', (items) => items.slice(0, 2), ['c', 'a', 'b', 'c', 'x']],
    ['the newest two', (items) => items.slice(-2), ['c', 'b', 'c', 'x', 'd']],
  ])('a trim to %s counts only what other sends do not carry, and leaves that in place', (_name, trim, kept) => {
    const items = ['c', 'a', 'b', 'c', 'x', 'd'].map((n) => ({ n }));
    holdFor('demo:A', 'appUsage', items);
    trimHeld('demo:A', 'appUsage', trim, [{ n: 'c' }, { n: 'c' }, { n: 'x' }]);
    expect(heldFor<{ n: string }>('demo:A', 'appUsage').map((i) => i.n)).toEqual(kept);
  });
});
