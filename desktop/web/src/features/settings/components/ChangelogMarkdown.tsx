import type { ReactNode } from 'react';
import { WithAddresses } from '@/components/Address';

// The small Markdown subset of the release history. Everything is drawn as
// React text; nothing is handed to the web view as markup.

const CODE_SPAN = /^`([^`]+)`/;
const BOLD = /^\*\*([^*]+)\*\*/;
const LINK = /^\[([^\]]+)\]\(([^()\s]+)\)/;
const NEXT_MARKER = /`|\*\*|\[/;

export function renderInlineMarkdown(text: string): ReactNode[] {
  const out: ReactNode[] = [];
  let rest = text;
  let key = 0;
  while (rest !== '') {
    const code = CODE_SPAN.exec(rest);
    if (code !== null) {
      out.push(
        <code key={key++}>
          <WithAddresses text={code[1] ?? ''} />
        </code>,
      );
      rest = rest.slice(code[0].length);
      continue;
    }
    const bold = BOLD.exec(rest);
    if (bold !== null) {
      out.push(<strong key={key++}>{renderInlineMarkdown(bold[1] ?? '')}</strong>);
      rest = rest.slice(bold[0].length);
      continue;
    }
    const link = LINK.exec(rest);
    if (link !== null) {
      const label = renderInlineMarkdown(link[1] ?? '');
      const target = link[2] ?? '';
      out.push(
        /^https:\/\//i.test(target) ? (
          <a key={key++} href={target} target="_blank" rel="noopener noreferrer">
            {label}
          </a>
        ) : (
          <span key={key++}>{label}</span>
        ),
      );
      rest = rest.slice(link[0].length);
      continue;
    }
    const next = NEXT_MARKER.exec(rest);
    if (next === null) {
      out.push(<WithAddresses key={key} text={rest} />);
      break;
    }
    const cut = next.index === 0 ? 1 : next.index;
    out.push(<WithAddresses key={key++} text={rest.slice(0, cut)} />);
    rest = rest.slice(cut);
  }
  return out;
}

const HEADING = /^(#{1,3})\s+(.+)$/;
const LIST_LINE = /^[-*]\s/;
const BLANK = /^\s*$/;

function endsParagraph(line: string): boolean {
  return BLANK.test(line) || HEADING.test(line) || LIST_LINE.test(line);
}

export function ChangelogMarkdown({ source }: { readonly source: string }) {
  const lines = source.replace(/\r\n/g, '\n').split('\n');
  const blocks: ReactNode[] = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i] ?? '';
    const heading = HEADING.exec(line);
    if (BLANK.test(line)) {
      i += 1;
    } else if (heading !== null) {
      const content = renderInlineMarkdown(heading[2] ?? '');
      blocks.push((heading[1] ?? '').length === 3 ? <h4 key={i}>{content}</h4> : <h3 key={i}>{content}</h3>);
      i += 1;
    } else if (LIST_LINE.test(line)) {
      const start = i;
      const items: ReactNode[] = [];
      while (i < lines.length && LIST_LINE.test(lines[i] ?? '')) {
        items.push(<li key={i}>{renderInlineMarkdown((lines[i] ?? '').replace(/^[-*]\s+/, ''))}</li>);
        i += 1;
      }
      blocks.push(<ul key={start}>{items}</ul>);
    } else {
      const start = i;
      const parts: string[] = [];
      while (i < lines.length && (i === start || !endsParagraph(lines[i] ?? ''))) {
        parts.push((lines[i] ?? '').trim());
        i += 1;
      }
      blocks.push(<p key={start}>{renderInlineMarkdown(parts.join(' '))}</p>);
    }
  }
  return <div className="changelog-markdown">{blocks}</div>;
}
