// Second layer of secret cleaning for every native text the page shows or
// copies. The native side redacts first; this layer must never leave a
// credential in the clear even when a native text slipped through.
//
// Every rule is linear in the length of the text: each pattern either starts
// at a fixed word (a marker, a name, a scheme) and scans a run that the next
// start cannot share, or its bounded part is bounded by a count. A log line of
// any size without a single separator must not stall the page's one thread.

// The kind words of a key or certificate block: RSA, EC, DSA, OPENSSH,
// ENCRYPTED and the like in front of PRIVATE KEY, or a CERTIFICATE.
const PEM_MARKER_KIND = '(?:[A-Z0-9]+ ){0,3}(?:PRIVATE KEY|CERTIFICATE)';
const PEM_BEGIN = `-----BEGIN ${PEM_MARKER_KIND}-----`;
const PEM_END = `-----END ${PEM_MARKER_KIND}-----`;

// A block runs to the nearest end marker, or to the end of the text when it
// has none (a key cut off at the end of a log).
const PEM_BLOCK = new RegExp(`${PEM_BEGIN}[\\s\\S]*?(?:${PEM_END}|$)`, 'gi');
const PEM_BEGIN_MARKER = new RegExp(PEM_BEGIN, 'i');
const PEM_END_MARKER = new RegExp(PEM_END, 'i');

const BEARER_VALUE = /\bBearer\s+[^\s,;]+/gi;

// A name counts at the start of a word or after "_" or "-" inside a longer
// name (ANTHROPIC_API_KEY, DB_PASSWORD, X-Auth-Token), never glued to letters.
const NAME_START = '(?<![A-Za-z0-9])';

// The names whose assigned value is a secret; each two-word name may be written
// with "_", "-" or nothing between its words.
const SECRET_NAMES =
  'proxy-authorization|authorization|api[_-]?key|access[_-]?token|client[_-]?secret|' +
  'private[_-]?key|password|secret|token';

// A quoted value runs to its closing quote, so a secret with blanks inside
// quotes is not cut in half. A value an earlier rule redacted (a query
// parameter) stays as it is, with the parameters after it.
const ASSIGNED_VALUE = `\\[REDACTED\\]|"[^"\\n]*"|'[^'\\n]*'|[^\\s,;]+`;

const NAMED_ASSIGNMENT = new RegExp(
  `${NAME_START}(${SECRET_NAMES})(\\s*[:=]\\s*)(${ASSIGNED_VALUE})`,
  'gi',
);

// "name": "value" as JSON and similar formats write it: the name in quotes,
// the value quoted or bare.
const QUOTED_NAME_ASSIGNMENT = new RegExp(
  `(["'])([^"'\\s]*?${NAME_START}(?:${SECRET_NAMES}))\\1(\\s*[:=]\\s*)` +
    `(?:"(?:\\\\.|[^"\\\\\\n])*"|'(?:\\\\.|[^'\\\\\\n])*'|[^\\s,;}\\]]+)`,
  'gi',
);

// A cookie header carries a list of name=value pairs separated by ";": the
// whole rest of its line goes.
const COOKIE_HEADER = new RegExp(`${NAME_START}(cookie)(\\s*[:=][ \\t]*)[^\\r\\n]+`, 'gi');

// Secrets in a query string (?key=..., &token=...), up to the next parameter.
const QUERY_SECRET = new RegExp(
  `([?&](?:[A-Za-z0-9]+[_-])*(?:${SECRET_NAMES}|key|sig|signature|code)=)[^&#\\s"']+`,
  'gi',
);

// Every authorization scheme carries its credentials after the scheme word
// (Basic, Digest, Token, Negotiate, ...). Digest-like schemes carry a list of
// name=value pairs, so the whole list goes.
const AUTH_PARAM_VALUE = `(?:"[^"\\n]*"|[^\\s,;"]+)`;
const AUTH_CREDENTIALS =
  `(?:[\\w-]+=)?${AUTH_PARAM_VALUE}(?:[ \\t]*,[ \\t]*[\\w-]+=${AUTH_PARAM_VALUE})*`;
const AUTHORIZATION_SCHEME = new RegExp(
  `\\b(proxy-authorization|authorization)(\\s*[:=]\\s*)` +
    `([A-Za-z][A-Za-z0-9!#$%&'*+.^_\`|~-]*)([ \\t]+)${AUTH_CREDENTIALS}`,
  'gi',
);

// user:password@ (or a bare token@) in front of a URL's host; the run ends at
// the last "@" before the path, so a password holding "@" goes whole. A scheme
// is at most 32 characters, so "a-a-a-..." is not scanned again from each word.
const URL_USERINFO = /\b([a-z][a-z0-9+.-]{0,31}:\/\/)[^\s/?#"'<>]+@/gi;

const API_KEY = /\bsk-[A-Za-z0-9_-]{8,}\b/g;

// Canary tokens are found run by run: a run of characters other than blanks,
// quotes, "," and ";" is looked at once, which keeps a long run linear.
const CANARY_RUN = /[^\s"',;]+/g;
const CANARY_WORD = 'canary';

function isWordChar(char: string | undefined): boolean {
  return char !== undefined && /\w/.test(char);
}

// Within one run: the match starts at the first word boundary of the
// "="-separated piece that holds the first canary, and ends after the run's
// last word character.
function redactCanaryRun(run: string, text: string, offset: number): string {
  const at = run.toLowerCase().indexOf(CANARY_WORD);
  if (at < 0) {
    return run;
  }
  const pieceStart = run.lastIndexOf('=', at) + 1;
  let start = pieceStart;
  while (start < at && isWordChar(text[offset + start - 1]) === isWordChar(run[start])) {
    start += 1;
  }
  let end = run.length;
  while (end > at && !isWordChar(run[end - 1])) {
    end -= 1;
  }
  return `${run.slice(0, start)}[REDACTED CANARY]${run.slice(end)}`;
}

function keepQuotes(value: string): string {
  const first = value[0];
  if ((first === '"' || first === "'") && value.length >= 2 && value.endsWith(first)) {
    return `${first}[REDACTED]${first}`;
  }
  return '[REDACTED]';
}

// An end marker before any begin marker closes a block whose start is not in
// the text (the first lines of a log tail): everything up to it goes.
function redactHeadlessBlock(text: string): string {
  const end = PEM_END_MARKER.exec(text);
  if (end === null || PEM_BEGIN_MARKER.test(text.slice(0, end.index))) {
    return text;
  }
  return `[REDACTED PEM]${text.slice(end.index + end[0].length)}`;
}

export function redactSecrets(text: string): string {
  let out = redactHeadlessBlock(text).replace(PEM_BLOCK, '[REDACTED PEM]');
  out = out.replace(BEARER_VALUE, 'Bearer [REDACTED]');
  out = out.replace(URL_USERINFO, '$1[REDACTED]@');
  out = out.replace(COOKIE_HEADER, '$1$2[REDACTED]');
  out = out.replace(QUERY_SECRET, '$1[REDACTED]');
  out = out.replace(
    QUOTED_NAME_ASSIGNMENT,
    (match: string, quote: string, name: string, separator: string) => {
      const value = match.slice(quote.length * 2 + name.length + separator.length);
      return `${quote}${name}${quote}${separator}${keepQuotes(value)}`;
    },
  );
  out = out.replace(AUTHORIZATION_SCHEME, '$1$2$3$4[REDACTED]');
  out = out.replace(
    NAMED_ASSIGNMENT,
    (_match: string, name: string, separator: string, value: string) =>
      `${name}${separator}${keepQuotes(value)}`,
  );
  out = out.replace(API_KEY, '[REDACTED KEY]');
  out = out.replace(CANARY_RUN, (run: string, offset: number, whole: string) =>
    redactCanaryRun(run, whole, offset),
  );
  return out;
}

export const MAX_TAIL_LINES = 200;

// Clamps a requested line count to 1..200; anything that is not a finite number
// asks for the most.
export function clampLineLimit(limit: number | undefined): number {
  if (typeof limit !== 'number' || !Number.isFinite(limit)) {
    return MAX_TAIL_LINES;
  }
  return Math.min(MAX_TAIL_LINES, Math.max(1, Math.trunc(limit)));
}

// Redacts the joined text so a key block spread over many lines goes as a whole.
// No lines stay no lines (not one empty line).
export function tailRedactedLines(lines: readonly string[], limit: number): string[] {
  if (lines.length === 0) {
    return [];
  }
  const n = clampLineLimit(limit);
  return redactSecrets(lines.slice(-n).join('\n')).split('\n');
}
