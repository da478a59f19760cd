import { redactSecrets, tailRedactedLines } from './redaction';

const PEM = [
  '-----BEGIN RSA PRIVATE KEY-----',
  'MIIEowIBAAKCAQEAx1',
  'abcDEF123',
  '-----END RSA PRIVATE KEY-----',
].join('\n');

describe('redactSecrets', () => {
  it.each([
    // The rules in their order, each on its own.
    ['a key block over many lines', `before\n${PEM}\nafter`, 'before\n[REDACTED PEM]\nafter'],
    [
      'begin and end of different kinds, any case',
      '-----begin ec private key-----\nx\n-----END CERTIFICATE-----',
      '[REDACTED PEM]',
    ],
    [
      'two blocks stay two',
      '-----BEGIN CERTIFICATE-----\na\n-----END CERTIFICATE----- mid -----BEGIN CERTIFICATE-----\nb\n-----END CERTIFICATE-----',
      '[REDACTED PEM] mid [REDACTED PEM]',
    ],
    ['a bearer value', 'sent bearer abc.def-123, next', 'sent Bearer [REDACTED], next'],
    [
      'an authorization header with a bearer value',
      'Authorization: Bearer eyJhbGciOi.x.y',
      'Authorization: [REDACTED] [REDACTED]',
    ],
    [
      'a password assignment keeps what follows the ";"',
      'password=hunter2;user=bob rest',
      'password=[REDACTED];user=bob rest',
    ],
    ['api key spellings', 'api_key=a API-KEY: b apikey = c', 'api_key=[REDACTED] API-KEY: [REDACTED] apikey = [REDACTED]'],
    ['access token and client secret', 'access-token=t1, ClientSecret:s2', 'access-token=[REDACTED], ClientSecret:[REDACTED]'],
    ['a name inside a word is no name', 'mypassword=x', 'mypassword=x'],
    ['a provider key', 'key sk-abcdefgh12345 used', 'key [REDACTED KEY] used'],
    ['a provider key is case-sensitive', 'SK-abcdefgh12345', 'SK-abcdefgh12345'],
    ['a short provider key is left', 'sk-abc', 'sk-abc'],
    [
      'an assignment whose value holds the canary',
      'probe=my-canary-token42 next',
      'probe=[REDACTED CANARY] next',
    ],
    ['a canary in any case', 'x CANARY_abc y', 'x [REDACTED CANARY] y'],
    ['plain text is untouched', '路由已启动 listen=127.0.0.1:19099', '路由已启动 listen=127.0.0.1:19099'],

    // Credentials that must not survive although the rules above miss them.
    ['a basic authorization', 'Authorization: Basic dXNlcjpwYXNz==', 'Authorization: [REDACTED] [REDACTED]'],
    [
      'a proxy authorization with a token scheme',
      'proxy-authorization: Token abc123 end',
      'proxy-authorization: [REDACTED] [REDACTED] end',
    ],
    [
      'a digest authorization with its parameters',
      'Authorization: Digest username="bob", realm="a b", nonce="n1", response="6629fae4"',
      'Authorization: [REDACTED] [REDACTED]',
    ],
    ['a secret name in quotes', '{"api_key": "abc def", "model": "m"}', '{"api_key": "[REDACTED]", "model": "m"}'],
    ['a password in quotes without blanks', '{"password":"p@ss"}', '{"password":"[REDACTED]"}'],
    ['a quoted name with a bare value', "{'access_token': 12345}", "{'access_token': [REDACTED]}"],
    [
      'an escaped quote inside a quoted value',
      '{"client_secret": "a\\"b c"}',
      '{"client_secret": "[REDACTED]"}',
    ],
    [
      'a quoted authorization header',
      '{"Authorization": "Basic dXNlcjpwYXNz"}',
      '{"Authorization": "[REDACTED]"}',
    ],
    ['a quoted header with a prefix', '"x-api-key": "k1"', '"x-api-key": "[REDACTED]"'],
    ['a quoted value of a bare name', 'password="two words" rest', 'password="[REDACTED]" rest'],
    ['credentials inside a URL', 'fetch https://user:pass@relay.example/v1', 'fetch https://[REDACTED]@relay.example/v1'],
    ['a password holding an at sign', 'http://u:p@ss@host:8080/', 'http://[REDACTED]@host:8080/'],
    ['a URL without credentials', 'see https://relay.example/a@b', 'see https://relay.example/a@b'],

    // Names inside longer names, headers and query strings.
    ['a provider key variable', 'ANTHROPIC_API_KEY=ak-123 next', 'ANTHROPIC_API_KEY=[REDACTED] next'],
    ['a password variable', 'DB_PASSWORD=hunter2', 'DB_PASSWORD=[REDACTED]'],
    [
      'a token variable in JSON',
      '{"ANTHROPIC_AUTH_TOKEN":"tok 1","model":"m"}',
      '{"ANTHROPIC_AUTH_TOKEN":"[REDACTED]","model":"m"}',
    ],
    ['a token header', 'X-Auth-Token: abc123 rest', 'X-Auth-Token: [REDACTED] rest'],
    ['a cookie header with several pairs', 'Cookie: sid=abc; theme=dark\nnext', 'Cookie: [REDACTED]\nnext'],
    ['a set-cookie header', 'Set-Cookie: sid=abc; Path=/; HttpOnly', 'Set-Cookie: [REDACTED]'],
    ['a token in a query', 'GET /v1/models?token=abc&limit=5', 'GET /v1/models?token=[REDACTED]&limit=5'],
    ['a key in a query', 'GET /v1/chat?x=1&key=AIzaSy123#top', 'GET /v1/chat?x=1&key=[REDACTED]#top'],
    ['refresh tokens, secrets and private keys in JSON',
      '{"refresh_token": "r1", "secret": "s2", "private_key": "p3"}',
      '{"refresh_token": "[REDACTED]", "secret": "[REDACTED]", "private_key": "[REDACTED]"}'],
    ['a count named after a token is no secret', 'token_count=5 tokens=7', 'token_count=5 tokens=7'],

    // Key blocks of every kind, and blocks missing one of their markers.
    [
      'an encrypted key block',
      '-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIF\n-----END ENCRYPTED PRIVATE KEY-----',
      '[REDACTED PEM]',
    ],
    ['a DSA key block', 'a -----BEGIN DSA PRIVATE KEY-----\nx\n-----END DSA PRIVATE KEY----- b', 'a [REDACTED PEM] b'],
    ['a block without an end line runs to the end', 'log -----BEGIN PRIVATE KEY-----\nMIIE\nabc', 'log [REDACTED PEM]'],
    ['a block whose begin line is cut off', 'MIIE\nabc\n-----END PRIVATE KEY-----\nafter', '[REDACTED PEM]\nafter'],
    [
      'an end line after a whole block is left',
      '-----BEGIN CERTIFICATE-----\na\n-----END CERTIFICATE----- b -----END CERTIFICATE-----',
      '[REDACTED PEM] b -----END CERTIFICATE-----',
    ],
  ])('%s', (_name, input, expected) => {
    expect(redactSecrets(input)).toBe(expected);
  });

  it('leaves no credential of a mixed log line in the clear', () => {
    const line =
      'upstream https://ops:Sup3r@relay Authorization: Basic Ym9iOnNlY3JldA== {"password": "s e c"} sk-live12345678';
    const out = redactSecrets(line);
    for (const secret of ['Sup3r', 'Ym9iOnNlY3JldA', 's e c', 'live12345678']) {
      expect(out).not.toContain(secret);
    }
  });
});

describe('tailRedactedLines', () => {
  const lines = Array.from({ length: 300 }, (_, i) => `line ${i}`);

  it.each([
    [0, ['line 299']],
    [1, ['line 299']],
    [3, ['line 297', 'line 298', 'line 299']],
  ])('limit %d', (limit, expected) => {
    expect(tailRedactedLines(lines, limit)).toEqual(expected);
  });

  it('keeps at most 200 lines', () => {
    const out = tailRedactedLines(lines, 1000);
    expect(out).toHaveLength(200);
    expect(out[0]).toBe('line 100');
  });

  it('replaces a key block spread over lines by one line', () => {
    expect(tailRedactedLines(['start', ...PEM.split('\n'), 'end'], 200)).toEqual(['start', '[REDACTED PEM]', 'end']);
  });

  it('leaves no part of a key block whose begin line fell out of the tail', () => {
    const tail = tailRedactedLines(['start', ...PEM.split('\n'), 'end'], 4);
    expect(tail).toEqual(['[REDACTED PEM]', 'end']);
  });

  it('answers no lines for no lines', () => {
    expect(tailRedactedLines([], 10)).toEqual([]);
  });
});

// Texts that make a backtracking rule quadratic: 200,000 characters finish at
// once only when every rule is linear (a quadratic one takes minutes).
describe('redactSecrets on long texts without separators', () => {
  const n = 200_000;
  it.each([
    ['one long word', 'a'.repeat(n)],
    ['word boundaries everywhere', 'a-'.repeat(n / 2)],
    ['dotted words', 'a.'.repeat(n / 2)],
    ['begin markers without an end', '-----BEGIN CERTIFICATE-----'.repeat(n / 27)],
    ['end markers', '-----END CERTIFICATE-----'.repeat(n / 25)],
    ['quotes', '"'.repeat(n)],
    ['quoted names', '"a_'.repeat(n / 3)],
    ['query starts', '?a_'.repeat(n / 3)],
    ['names without a value', 'password'.repeat(n / 8)],
    ['bearer words', 'Bearer'.repeat(n / 6)],
    ['provider prefixes', 'sk-'.repeat(n / 3)],
    ['canary words', 'canary'.repeat(n / 6)],
  ])('%s', (_name, text) => {
    const out = redactSecrets(text);
    expect(out.length).toBeGreaterThan(0);
  });

  it('redacts a canary at the end of a long run', () => {
    expect(redactSecrets(`${'a'.repeat(n)}canary`)).toBe('[REDACTED CANARY]');
  });
});
