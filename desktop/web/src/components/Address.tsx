import type { ReactNode } from 'react';
import { splitAddresses } from '@/lib/addresses';

// An address drawn whole: it moves to the next line as one piece, and where even a line of
// its own is too narrow it is cut with an ellipsis and shown in full as its title.
export function Address({ value }: { readonly value: string }) {
  return (
    <span className="address" title={value}>
      {value}
    </span>
  );
}

// A text with every address in it drawn whole; the rest wraps as its box says.
export function WithAddresses({ text }: { readonly text: string }): ReactNode {
  return splitAddresses(text).map((part, index) =>
    part.address ? <Address key={index} value={part.text} /> : part.text,
  );
}
