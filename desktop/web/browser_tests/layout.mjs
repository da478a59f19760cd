// The layout check of the browser tests: run in a page, it lists what a user would see as
// broken: two sibling controls whose boxes overlap, a label's or button's text that does not
// fit its box (scrollWidth > clientWidth), a box that spills out of its parent, an input or
// select narrower than its value, an input with room for fewer than 12 characters, a
// value (an address, a path, a fingerprint) cut by its box, and an address (a URL, an IP
// literal or a name with its port) broken over two lines anywhere in a text, or cut to fit
// its line without an ellipsis and the whole address as its title, and a box that can only
// be read by scrolling it sideways (a table wider than its card), buttons of one row drawn
// in different text sizes (a label styled as a button beside real buttons), and a card with
// a blank band inside it (a box stretched past what it draws).
// Each problem is a short text naming the element.

export const LAYOUT_SIZES = [
  { name: 'default', width: 1120, height: 760 },
  { name: 'minimum', width: 360, height: 580 },
];

// Runs inside the page (page.evaluate(layoutProblems)).
export function layoutProblems() {
  const problems = [];
  const shown = (node) => {
    const box = node.getBoundingClientRect();
    if (box.width < 1 || box.height < 1) return false;
    const style = getComputedStyle(node);
    return style.visibility !== 'hidden' && style.display !== 'none' && style.opacity !== '0';
  };
  const describe = (node) => {
    const classes = typeof node.className === 'string' && node.className.trim() !== '' ? `.${node.className.trim().split(/\s+/).join('.')}` : '';
    const text = (['INPUT', 'SELECT', 'TEXTAREA'].includes(node.tagName) ? node.value : node.textContent ?? '').toString().trim().replace(/\s+/g, ' ').slice(0, 40);
    return `${node.tagName.toLowerCase()}${classes} "${text}"`;
  };
  const CONTROLS =
    'button, input:not([type="checkbox"]):not([type="radio"]):not([type="file"]):not([type="hidden"]), select, textarea, label, summary, .signal';
  const inFlow = (node) => !['absolute', 'fixed'].includes(getComputedStyle(node).position);

  // Sibling controls whose boxes overlap by more than a pixel.
  for (const parent of document.querySelectorAll('body *')) {
    const controls = [...parent.children].filter((child) => child.matches(CONTROLS) && shown(child) && inFlow(child));
    for (let i = 0; i < controls.length; i += 1) {
      const a = controls[i].getBoundingClientRect();
      for (let j = i + 1; j < controls.length; j += 1) {
        const b = controls[j].getBoundingClientRect();
        if (a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1) {
          problems.push(`overlap: ${describe(controls[i])} and ${describe(controls[j])}`);
        }
      }
    }
  }

  // Text cut by its own box.
  for (const node of document.querySelectorAll('button, label, summary, .option-field > span, dt, th, .signal, h1, h2, h3')) {
    if (!shown(node)) continue;
    if (node.scrollWidth > node.clientWidth + 1) problems.push(`clipped: ${describe(node)} (${node.scrollWidth} > ${node.clientWidth})`);
  }

  // A box that sticks out of its parent's padding box where the parent neither wraps nor
  // scrolls it (a path that does not break, a row of buttons that does not wrap, a column
  // taller than the box that holds it); only the outermost such box is named.
  const overhang = (node) => {
    const parent = node.parentElement;
    const style = getComputedStyle(parent);
    const outer = parent.getBoundingClientRect();
    const inner = node.getBoundingClientRect();
    const right = style.overflowX === 'visible' ? inner.right - (outer.left + parent.clientLeft + parent.clientWidth) : 0;
    // An open details element lays its content out in a slot of its own.
    const below = style.overflowY === 'visible' && parent.tagName !== 'DETAILS' ? inner.bottom - (outer.top + parent.clientTop + parent.clientHeight) : 0;
    return { right, below };
  };
  const sticksOut = new Map();
  for (const node of document.querySelectorAll('body *')) {
    const parent = node.parentElement;
    if (parent === null || parent === document.body || !shown(node) || !inFlow(node) || parent.clientWidth === 0) continue;
    const { right, below } = overhang(node);
    if (right > 1) sticksOut.set(node, `${Math.ceil(right)} px to the right`);
    else if (below > 1) sticksOut.set(node, `${Math.ceil(below)} px below`);
  }
  for (const [node, by] of sticksOut) {
    if (sticksOut.has(node.parentElement)) continue;
    problems.push(`spills: ${describe(node)} out of ${describe(node.parentElement)} by ${by}`);
  }

  // A value wider than the field that shows it. A select whose value is longer than 20
  // characters (a long model id) must show at least 20 of them: its open list shows it whole.
  const canvas = document.createElement('canvas');
  const pen = canvas.getContext('2d');
  for (const node of document.querySelectorAll('input, select')) {
    if (!shown(node) || ['checkbox', 'radio', 'file', 'hidden', 'range'].includes(node.type)) continue;
    const text = node.tagName === 'SELECT' ? (node.selectedOptions[0]?.textContent ?? '') : node.value;
    if (text === '') continue;
    const style = getComputedStyle(node);
    pen.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const room = node.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    const shownText = node.tagName === 'SELECT' ? [...text].slice(0, 20).join('') : text;
    const needed = pen.measureText(shownText).width;
    if (needed > room + 1) problems.push(`narrow: ${describe(node)} needs ${Math.ceil(needed)} px, has ${Math.floor(room)}`);
  }

  // An input a value can be typed or pasted into and read back: room for 12 characters.
  for (const node of document.querySelectorAll('input, textarea')) {
    if (!shown(node) || ['checkbox', 'radio', 'file', 'hidden', 'range', 'color'].includes(node.type)) continue;
    const style = getComputedStyle(node);
    pen.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const room = node.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    const needed = pen.measureText('0'.repeat(12)).width;
    if (room + 1 < needed) problems.push(`tight: ${describe(node)} has ${Math.floor(room)} px, 12 characters need ${Math.ceil(needed)}`);
  }

  // A value shown cut: wider than its box, which neither wraps nor scrolls it.
  for (const node of document.querySelectorAll('code, kbd, samp, dd, time, [data-value], .agent-card__config-path')) {
    if (!shown(node)) continue;
    const style = getComputedStyle(node);
    if (['auto', 'scroll'].includes(style.overflowX) || style.overflowX === 'visible') continue;
    if (node.scrollWidth <= node.clientWidth + 1) continue;
    problems.push(`cut: ${describe(node)} (${node.scrollWidth} > ${node.clientWidth})`);
  }

  // Content wider than the box that scrolls it: the rest is reached only by a sideways
  // scrollbar. Fields scroll their own text; the log view keeps each line on one line and
  // the release list of a narrow window is a row, both made to scroll sideways.
  const SIDEWAYS = 'input, textarea, select, .log-screen, .changelog-browser__versions';
  for (const node of document.querySelectorAll('body *')) {
    if (node.matches(SIDEWAYS) || !shown(node)) continue;
    if (!['auto', 'scroll'].includes(getComputedStyle(node).overflowX)) continue;
    if (node.scrollWidth > node.clientWidth + 1) problems.push(`sideways: ${describe(node)} (${node.scrollWidth} > ${node.clientWidth})`);
  }

  // An address on more than one line, found in the drawn text itself (whatever element
  // holds it): "127.0.0.1:19" over "099" reads as another address.
  const ADDRESS =
    /\b[a-z][a-z0-9+.-]*:\/\/[^\s"'<>，。；）]+|(?<![\w.])\d{1,3}(?:\.\d{1,3}){3}(?::\d{1,5})?|\[[0-9a-f:.]+\](?::\d{1,5})?|\blocalhost:\d{1,5}/gi;
  const texts = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let text = texts.nextNode(); text !== null; text = texts.nextNode()) {
    const holder = text.parentElement;
    if (holder === null || !shown(holder)) continue;
    for (const match of text.data.matchAll(ADDRESS)) {
      const range = document.createRange();
      range.setStart(text, match.index);
      range.setEnd(text, match.index + match[0].length);
      const lines = new Set([...range.getClientRects()].filter((rect) => rect.width > 0).map((rect) => Math.round(rect.bottom)));
      if (lines.size > 1) problems.push(`split: "${match[0]}" over ${lines.size} lines in ${describe(holder)}`);
    }
  }
  for (const node of document.querySelectorAll('.address')) {
    if (!shown(node) || node.scrollWidth <= node.clientWidth + 1) continue;
    if (getComputedStyle(node).textOverflow !== 'ellipsis' || node.title !== node.textContent) {
      problems.push(`cut: ${describe(node)} without an ellipsis and its title`);
    }
  }
  // Buttons side by side in one row, whatever element draws them (a label around a file
  // input is one), share one text size.
  const BUTTONS = '.text-button, .control-button';
  for (const parent of document.querySelectorAll('body *')) {
    const buttons = [...parent.children].filter((child) => child.matches(BUTTONS) && shown(child));
    const sizes = new Set(buttons.map((button) => getComputedStyle(button).fontSize));
    if (sizes.size > 1) {
      problems.push(`mixed: ${buttons.map((button) => `${describe(button)} ${getComputedStyle(button).fontSize}`).join(', ')}`);
    }
  }

  // A card whose drawn content (text lines, fields, pictures, marks) leaves a band of more
  // than 64 px with nothing in it: a box stretched past its content.
  const BAND = 64;
  const CARDS = '.apikey-card';
  for (const card of document.querySelectorAll(CARDS)) {
    if (!shown(card)) continue;
    const spans = [];
    const walker = document.createTreeWalker(card, NodeFilter.SHOW_TEXT);
    for (let text = walker.nextNode(); text !== null; text = walker.nextNode()) {
      if (text.data.trim() === '' || text.parentElement === null || !shown(text.parentElement)) continue;
      const range = document.createRange();
      range.selectNodeContents(text);
      for (const rect of range.getClientRects()) if (rect.height > 0) spans.push([rect.top, rect.bottom, text.parentElement]);
    }
    for (const node of card.querySelectorAll('*')) {
      if (!shown(node)) continue;
      const style = getComputedStyle(node);
      const drawn =
        ['INPUT', 'SELECT', 'TEXTAREA', 'BUTTON', 'IMG', 'svg', 'CANVAS'].includes(node.tagName) ||
        (node.children.length === 0 && style.backgroundColor !== 'rgba(0, 0, 0, 0)');
      if (!drawn) continue;
      const box = node.getBoundingClientRect();
      spans.push([box.top, box.bottom, node]);
    }
    spans.sort((a, b) => a[0] - b[0]);
    const inner = card.getBoundingClientRect();
    let reached = inner.top + card.clientTop + parseFloat(getComputedStyle(card).paddingTop);
    let above = card;
    for (const [top, bottom, node] of spans) {
      if (top - reached > BAND) {
        problems.push(`blank: ${Math.round(top - reached)} px between ${describe(above)} and ${describe(node)} in ${describe(card)}`);
      }
      if (bottom > reached) {
        reached = bottom;
        above = node;
      }
    }
  }
  return problems;
}
