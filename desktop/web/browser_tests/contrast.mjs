// The contrast check of the browser tests: run in a page, it lists every text whose colour
// against the background it is drawn on falls below WCAG AA: 4.5:1, or 3:1 for large text
// (24 px, or 18.66 px bold). The background is found by walking up to the first opaque one,
// blending the translucent ones on the way; the text's colour and the opacity of the boxes
// that hold it are blended the same way. A text over an image or a gradient is measured
// against the gradient's own colour stops where it has them, else left out.
// Each problem is a short text naming the element, its colours and its ratio.

// Runs inside the page: page.evaluate(contrastProblems, selectorOrNull). With a selector,
// only the texts inside the matching elements are looked at.
export function contrastProblems(scope) {
  const parse = (text) => {
    const match = /rgba?\(([^)]+)\)/.exec(text ?? '');
    if (!match) return null;
    const parts = match[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return { r: parts[0], g: parts[1], b: parts[2], a: parts.length > 3 ? parts[3] : 1 };
  };
  const over = (top, bottom) => {
    const a = top.a + bottom.a * (1 - top.a);
    if (a === 0) return { r: 0, g: 0, b: 0, a: 0 };
    const mix = (key) => (top[key] * top.a + bottom[key] * bottom.a * (1 - top.a)) / a;
    return { r: mix('r'), g: mix('g'), b: mix('b'), a };
  };
  const luminance = ({ r, g, b }) => {
    const channel = (value) => {
      const c = value / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
  };
  const ratio = (a, b) => {
    const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (light + 0.05) / (dark + 0.05);
  };
  const hex = ({ r, g, b }) => `#${[r, g, b].map((v) => Math.round(v).toString(16).padStart(2, '0')).join('')}`;
  // The colours a gradient shows, or null when the image is something else.
  const gradientStops = (image) => {
    if (!/gradient\(/.test(image)) return null;
    const stops = [...image.matchAll(/rgba?\([^)]+\)/g)].map((m) => parse(m[0]));
    return stops.length > 0 ? stops : null;
  };
  // The backgrounds a text is drawn on, from its own box outwards, with the opacity of the
  // boxes between; null when an image without colour stops lies under it.
  const backdrops = (node) => {
    let layers = [{ r: 0, g: 0, b: 0, a: 0 }];
    let opacity = 1;
    for (let el = node; el !== null; el = el.parentElement) {
      const style = getComputedStyle(el);
      opacity *= Number(style.opacity);
      const colour = parse(style.backgroundColor) ?? { r: 0, g: 0, b: 0, a: 0 };
      const stops = style.backgroundImage !== 'none' ? gradientStops(style.backgroundImage) : [];
      if (stops === null) return null;
      const below = stops.length > 0 ? stops.map((stop) => over(stop, colour)) : [colour];
      layers = layers.flatMap((layer) => below.map((under) => over(layer, under)));
      if (layers.every((layer) => layer.a >= 0.999)) return { layers, opacity };
    }
    const white = { r: 255, g: 255, b: 255, a: 1 };
    return { layers: layers.map((layer) => over(layer, white)), opacity };
  };
  const shown = (node) => {
    const box = node.getBoundingClientRect();
    if (box.width < 1 || box.height < 1) return false;
    const style = getComputedStyle(node);
    return style.visibility !== 'hidden' && style.display !== 'none';
  };
  const describe = (node) => {
    const classes = typeof node.className === 'string' && node.className.trim() !== '' ? `.${node.className.trim().split(/\s+/).join('.')}` : '';
    const text = (node.textContent ?? '').trim().replace(/\s+/g, ' ').slice(0, 30);
    return `${node.tagName.toLowerCase()}${classes} "${text}"`;
  };

  const roots = scope ? [...document.querySelectorAll(scope)] : [document.body];
  const problems = [];
  const seen = new Set();
  for (const root of roots) {
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let text = walker.nextNode(); text !== null; text = walker.nextNode()) {
      const node = text.parentElement;
      if (node === null || seen.has(node) || text.textContent.trim() === '') continue;
      seen.add(node);
      if (!shown(node) || node.closest('svg, [aria-hidden="true"]') !== null) continue;
      const style = getComputedStyle(node);
      if (Number(style.opacity) === 0) continue;
      const found = backdrops(node);
      if (found === null) continue;
      const ink = parse(style.color);
      if (ink === null) continue;
      const size = parseFloat(style.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
      const needed = large ? 3 : 4.5;
      for (const under of found.layers) {
        const drawn = over({ ...ink, a: ink.a * found.opacity }, under);
        const value = ratio(drawn, under);
        if (value < needed - 0.005) {
          problems.push(`contrast ${value.toFixed(2)} < ${needed}: ${describe(node)} ${hex(drawn)} on ${hex(under)}`);
          break;
        }
      }
    }
  }
  return problems;
}

// The interactive elements of a page whose hover look is checked: one of each kind (its tag
// and classes), shown and enabled or not, as CSS selectors the test can hover.
export function hoverTargets() {
  const kinds = new Map();
  const candidates = document.querySelectorAll('button, a[href], [role="button"], [role="tab"], [role="option"], summary, label, .nav-item, li[tabindex]');
  let index = 0;
  for (const node of candidates) {
    const box = node.getBoundingClientRect();
    if (box.width < 1 || box.height < 1 || getComputedStyle(node).visibility === 'hidden') continue;
    const kind = `${node.tagName}.${typeof node.className === 'string' ? node.className.trim() : ''}`;
    if (kinds.has(kind)) continue;
    index += 1;
    node.setAttribute('data-contrast-hover', String(index));
    kinds.set(kind, `[data-contrast-hover="${index}"]`);
  }
  return [...kinds.values()];
}
