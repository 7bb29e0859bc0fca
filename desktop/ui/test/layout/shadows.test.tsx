import { describe, expect, it, vi } from 'vitest';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { act, render } from '@testing-library/react';
import { bakeShadows, parseShadowLayers, shadowReach } from '../../src/lib/shadowBitmaps';
import { ProgressRing } from '../../src/home/ProgressRing';

// The cards' shadows are drawn from bitmaps baked from the style sheet's own shadow properties;
// where that cannot happen the cards keep their box shadows.

const css = readFileSync(resolve(__dirname, '../../src/index.css'), 'utf8');
const rootBlock = /:root\s*\{([^}]*)\}/.exec(css)![1];
const token = (name: string) => new RegExp(`--shadow-${name}:\\s*([^;]+);`).exec(rootBlock)?.[1] ?? '';

describe('baked shadows', () => {
  it.each([
    {
      value: '0 1px 2px rgb(20 24 41 / 0.04), 0 4px 16px rgb(20 24 41 / 0.06)',
      layers: [
        { x: 0, y: 1, blur: 2, spread: 0, color: 'rgb(20 24 41 / 0.04)' },
        { x: 0, y: 4, blur: 16, spread: 0, color: 'rgb(20 24 41 / 0.06)' },
      ],
      reach: 20,
    },
    { value: '0 1px 2px -1px rgb(0 0 0 / 0.1)', layers: [{ x: 0, y: 1, blur: 2, spread: -1, color: 'rgb(0 0 0 / 0.1)' }], reach: 3 },
    { value: '-3px 0 #0000001a', layers: [{ x: -3, y: 0, blur: 0, spread: 0, color: '#0000001a' }], reach: 3 },
    { value: 'inset 0 2px 4px rgb(0 0 0 / 0.05), 0 8px 0 2px oklch(50% 0.1 200)', layers: [{ x: 0, y: 8, blur: 0, spread: 2, color: 'oklch(50% 0.1 200)' }], reach: 10 },
    { value: '0 1rem 2px rgb(0 0 0)', layers: [], reach: 0 },
    { value: '', layers: [], reach: 0 },
  ])('reads the layers of "$value"', ({ value, layers, reach }) => {
    expect(parseShadowLayers(value)).toEqual(layers);
    expect(shadowReach(parseShadowLayers(value))).toBe(reach);
  });

  it.each(['card', 'tile'])('the %s shadow is readable from the style sheet and swapped for its bitmap', (name) => {
    expect(parseShadowLayers(token(name)).length).toBeGreaterThan(0);
    expect(css).toMatch(new RegExp(`@utility shadow-${name} \\{\\s*box-shadow: var\\(--shadow-${name}\\);`));
    expect(css).toMatch(new RegExp(`:root\\[data-shadow-bitmaps\\] \\.shadow-${name} \\{\\s*box-shadow: none;\\s*border-image: var\\(--shadow-${name}-bitmap\\);`));
  });

  it('leaves the box shadows in place where no canvas can draw', () => {
    const root = document.createElement('div');
    root.style.setProperty('--shadow-card', token('card'));
    root.style.setProperty('--shadow-tile', token('tile'));
    root.style.setProperty('--radius-2xl', '1rem');
    root.style.setProperty('--radius-xl', '0.75rem');
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null);
    expect(bakeShadows(root)).toBe(false);
    expect(root.hasAttribute('data-shadow-bitmaps')).toBe(false);
    expect(root.style.getPropertyValue('--shadow-card-bitmap')).toBe('');
  });
});

describe('the progress ring', () => {
  const transition = (c: HTMLElement) => (c.querySelectorAll('circle')[1] as SVGElement).style.transition;

  it('eases into a jump and draws a step of a pixel at once', () => {
    const ring = (progress: number) => <ProgressRing progress={progress} size={38} stroke={3.5} />;
    const { container, rerender } = render(ring(0));
    // 38 px with a 3.5 px stroke: a circumference of about 108 px, a pixel about 0.0092.
    act(() => rerender(ring(0.5)));
    expect(transition(container)).toMatch(/stroke-dasharray/);
    act(() => rerender(ring(0.5 + 0.0092)));
    expect(transition(container)).toBe('');
    act(() => rerender(ring(0.5 + 2 * 0.0092)));
    expect(transition(container)).toBe('');
    act(() => rerender(ring(0.9)));
    expect(transition(container)).toMatch(/stroke-dasharray/);
  });
});
