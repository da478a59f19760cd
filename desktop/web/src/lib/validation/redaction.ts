// Second layer of secret cleaning for every native text the page shows or
// copies. The native side redacts first; this layer must never leave a
// credential in the clear even when a native text slipped through.

const PEM_MARKER_KIND = '(?:(?:RSA|EC|OPENSSH) )?(?:PRIVATE KEY|CERTIFICATE)';
const PEM_BLOCK = new RegExp(
  `-----BEGIN ${PEM_MARKER_KIND}-----[\\s\\S]*?-----END ${PEM_MARKER_KIND}-----`,
  'gi',
);

const BEARER_VALUE = /\bBearer\s+[^\s,;]+/gi;

// The names whose assigned value is a secret; each two-word name may be written
// with "_", "-" or nothing between its words.
const SECRET_NAMES =
  'proxy-authorization|authorization|api[_-]?key|access[_-]?token|client[_-]?secret|password';

// A quoted value runs to its closing quote, so a secret with blanks inside
// quotes is not cut in half.
const ASSIGNED_VALUE = `"[^"\\n]*"|'[^'\\n]*'|[^\\s,;]+`;

const NAMED_ASSIGNMENT = new RegExp(
  `\\b(${SECRET_NAMES})(\\s*[:=]\\s*)(${ASSIGNED_VALUE})`,
  'gi',
);

// "name": "value" as JSON and similar formats write it: the name in quotes,
// the value quoted or bare.
const QUOTED_NAME_ASSIGNMENT = new RegExp(
  `(["'])([^"'\\s]*?\\b(?:${SECRET_NAMES}))\\1(\\s*[:=]\\s*)` +
    `(?:"(?:\\\\.|[^"\\\\\\n])*"|'(?:\\\\.|[^'\\\\\\n])*'|[^\\s,;}\\]]+)`,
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
// the last "@" before the path, so a password holding "@" goes whole.
const URL_USERINFO = /\b([a-z][a-z0-9+.-]*:\/\/)[^\s/?#"'<>]+@/gi;

const API_KEY = /\bsk-[A-Za-z0-9_-]{8,}\b/g;

const CANARY = /\b[^\s"'=,;]*canary[^\s"',;]*\b/gi;

function keepQuotes(value: string): string {
  const first = value[0];
  if ((first === '"' || first === "'") && value.length >= 2 && value.endsWith(first)) {
    return `${first}[REDACTED]${first}`;
  }
  return '[REDACTED]';
}

export function redactSecrets(text: string): string {
  let out = text.replace(PEM_BLOCK, '[REDACTED PEM]');
  out = out.replace(BEARER_VALUE, 'Bearer [REDACTED]');
  out = out.replace(URL_USERINFO, '$1[REDACTED]@');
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
  out = out.replace(CANARY, '[REDACTED CANARY]');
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
