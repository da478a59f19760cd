// Finds the addresses in a text (a URL, an IP literal with or without its port, a name with
// its port) so the page can draw each as one unbroken piece: a line break inside
// "127.0.0.1:19099" reads as two different addresses.

export interface TextPart {
  readonly text: string;
  readonly address: boolean;
}

// A URL runs to the next white space or a mark that cannot be part of it (quotes, angle
// brackets, full-width punctuation of the Chinese texts).
const URL = String.raw`[A-Za-z][A-Za-z0-9+.-]*://[^\s<>"'\`，。；：、！？（）「」『』【】]+`;
const IPV6 = String.raw`\[[0-9A-Fa-f:.]+\](?::\d{1,5})?`;
const IPV4 = String.raw`\d{1,3}(?:\.\d{1,3}){3}(?::\d{1,5})?`;
const NAME_WITH_PORT = String.raw`(?:localhost|[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+):\d{1,5}`;
// Not the middle of a longer word or number ("v1.2.3.4.5", "a127.0.0.1").
const ADDRESS = new RegExp(
  String.raw`(?<![\w.:/\[-])(?:${URL}|${IPV6}|${IPV4}|${NAME_WITH_PORT})(?![\w:]|\.\d)`,
  'g',
);

// A sentence's own closing marks that a URL picked up; a closing parenthesis stays when the
// URL opened one itself.
function trimTail(found: string): string {
  let end = found.length;
  for (;;) {
    const last = found[end - 1];
    if (last === undefined) break;
    if ('.,;:!?\'"'.includes(last)) {
      end -= 1;
    } else if ((last === ')' || last === ']') && !found.slice(0, end - 1).includes(last === ')' ? '(' : '[')) {
      end -= 1;
    } else {
      break;
    }
  }
  return found.slice(0, end);
}

// The text in order, cut into address and other parts; joined they give the text back.
export function splitAddresses(text: string): TextPart[] {
  const parts: TextPart[] = [];
  let from = 0;
  for (const match of text.matchAll(ADDRESS)) {
    const address = trimTail(match[0]);
    if (match.index > from) parts.push({ text: text.slice(from, match.index), address: false });
    parts.push({ text: address, address: true });
    from = match.index + address.length;
  }
  if (from < text.length) parts.push({ text: text.slice(from), address: false });
  return parts;
}
