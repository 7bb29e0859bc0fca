// The cards shown all day cast their shadows from bitmaps drawn once at start. The web view draws
// without compositing layers, and then a blurred box shadow is blurred again on every repaint that
// reaches its box, and the engine repaints the whole window about every ten seconds while the page
// changes (its window side lets its copy of the page go ten seconds after a paint and asks for a
// new one), so each blurred card on screen cost milliseconds every ten seconds, all day. A shadow
// drawn as a nine-slice border image (one blur at start, into a canvas) looks the same and costs
// a bitmap copy.
//
// The shadows stay ordinary box shadows where no canvas can draw them (the root element then has
// no `data-shadow-bitmaps`), and the CSS tokens stay the one source of each shadow's layers.

/** One layer of a box shadow, in CSS pixels. */
export interface ShadowLayer {
  x: number;
  y: number;
  blur: number;
  spread: number;
  color: string;
}

/** The layers of a `box-shadow` value without `inset` layers ("0 1px 2px rgb(0 0 0 / 0.1), …"). */
export function parseShadowLayers(value: string): ShadowLayer[] {
  const layers: string[] = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < value.length; i++) {
    const ch = value[i];
    if (ch === '(') depth++;
    else if (ch === ')') depth--;
    else if (ch === ',' && depth === 0) {
      layers.push(value.slice(start, i));
      start = i + 1;
    }
  }
  layers.push(value.slice(start));
  const out: ShadowLayer[] = [];
  for (const layer of layers) {
    const text = layer.trim();
    if (!text || /\binset\b/.test(text)) continue;
    const color = /(?:rgba?|hsla?|oklch|oklab|lab|lch|color)\([^)]*\)|#[0-9a-f]{3,8}\b/i.exec(text)?.[0];
    const lengths = text
      .replace(color ?? '', ' ')
      .trim()
      .split(/\s+/)
      .map((t) => (t === '0' ? 0 : /^-?[\d.]+px$/.test(t) ? parseFloat(t) : NaN));
    if (!color || lengths.length < 2 || lengths.length > 4 || lengths.some((n) => !Number.isFinite(n))) return [];
    const [x, y, blur = 0, spread = 0] = lengths;
    out.push({ x, y, blur, spread, color });
  }
  return out;
}

/** How far the layers reach outside the box they are cast by, in whole CSS pixels. */
export function shadowReach(layers: ShadowLayer[]): number {
  return Math.ceil(Math.max(0, ...layers.map((l) => Math.max(Math.abs(l.x), Math.abs(l.y)) + l.blur + Math.max(0, l.spread))));
}

/**
 * The `border-image` value that casts `layers` around a box with corners of `radius` px: a
 * bitmap of a small box's shadow with the box itself cut out, sliced so that its middle row and
 * column stretch along the sides and its corners keep their shape. With `border`, a hairline of
 * that colour is drawn on the box's edge too (the border image paints over the box's own
 * border). Null where no canvas can draw.
 */
export function shadowBorderImage(layers: ShadowLayer[], radius: number, border?: string): string | null {
  if (layers.length === 0) return null;
  const scale = Math.max(1, Math.ceil(window.devicePixelRatio || 1));
  const reach = shadowReach(layers);
  // Each slice spans the shadow's reach outside the box and its corner inside it, past every
  // layer's offset, so that the middle is plain side.
  const slice = reach + Math.ceil(radius) + reach;
  const size = 2 * slice + 2;
  const box = size - 2 * reach;
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = size * scale;
  let g: CanvasRenderingContext2D | null = null;
  try {
    g = canvas.getContext('2d');
  } catch {
    g = null;
  }
  if (!g || typeof g.roundRect !== 'function') return null;
  const ctx = g;
  const shape = (x: number, y: number, w: number, h: number, r: number) => {
    ctx.beginPath();
    ctx.roundRect(x * scale, y * scale, w * scale, h * scale, Math.max(0, r) * scale);
  };
  // Each layer is cast by a box drawn far to the left, its shadow moved back onto the canvas.
  const away = 4 * size;
  for (const l of layers) {
    ctx.save();
    ctx.shadowColor = l.color;
    ctx.shadowBlur = l.blur * scale;
    ctx.shadowOffsetX = (l.x + away) * scale;
    ctx.shadowOffsetY = l.y * scale;
    ctx.fillStyle = '#000';
    shape(reach - l.spread - away, reach - l.spread, box + 2 * l.spread, box + 2 * l.spread, radius + l.spread);
    ctx.fill();
    ctx.restore();
  }
  ctx.globalCompositeOperation = 'destination-out';
  shape(reach, reach, box, box, radius);
  ctx.fill();
  if (border) {
    ctx.globalCompositeOperation = 'source-over';
    ctx.strokeStyle = border;
    ctx.lineWidth = scale;
    shape(reach + 0.5, reach + 0.5, box - 1, box - 1, radius - 0.5);
    ctx.stroke();
  }
  let url: string;
  try {
    url = canvas.toDataURL('image/png');
  } catch {
    return null;
  }
  if (!url.startsWith('data:image/png')) return null;
  return `url(${url}) ${slice * scale} / ${slice}px / ${reach}px`;
}

/** The shadows drawn from bitmaps: the token of each, the corner it goes with, and a hairline. */
const BAKED = [
  { token: 'card', radius: '--radius-2xl' },
  { token: 'tile', radius: '--radius-xl', border: '--color-slate-200' },
] as const;

/** Draws the bitmaps of the baked shadows and switches the page's cards over to them. */
export function bakeShadows(root: HTMLElement = document.documentElement): boolean {
  const css = getComputedStyle(root);
  const px = (name: string) => {
    const v = css.getPropertyValue(name).trim();
    const n = parseFloat(v);
    if (v.endsWith('rem')) return n * (parseFloat(css.fontSize) || 16);
    return v.endsWith('px') ? n : NaN;
  };
  const images: Array<[string, string]> = [];
  for (const b of BAKED) {
    const radius = px(b.radius);
    const border = 'border' in b ? css.getPropertyValue(b.border).trim() : undefined;
    const image = Number.isFinite(radius) ? shadowBorderImage(parseShadowLayers(css.getPropertyValue(`--shadow-${b.token}`)), radius, border) : null;
    if (!image) return false;
    images.push([`--shadow-${b.token}-bitmap`, image]);
  }
  for (const [name, image] of images) root.style.setProperty(name, image);
  root.dataset.shadowBitmaps = '';
  return true;
}
