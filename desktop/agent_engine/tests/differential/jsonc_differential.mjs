// The engine's JSONC reader against jsonc-parser, the reader opencode uses, over a table of
// JSONC texts: the same verdict and, for a valid text, the same value.
//   node jsonc_differential.mjs <lorq-dev> <folder of the web project>
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { isDeepStrictEqual } from 'node:util';

const [lorqDev, webDir] = process.argv.slice(2);
if (!lorqDev || !webDir) {
  console.error('usage: jsonc_differential.mjs <lorq-dev> <web folder>');
  process.exit(2);
}
const require = createRequire(path.join(path.resolve(webDir), 'package.json'));
const jsonc = require('jsonc-parser');

const cases = [
  '{}',
  '[]',
  '{"theme": "dark"}',
  '{ "theme": "dark", // my theme\n }',
  '{ "theme": "dark", /* my theme */ }',
  '{ "theme": "dark", // one\n // two\n /* three */ }',
  '{"a": [1, 2, ], }',
  '{"a": [1, 2, /* c */ ], }',
  '{"a": [1, 2 ], // c\r}',
  '{"a": 1, // comment ends at CR\r"b": 2}',
  '{"a": 1, // comment ends at CR LF\r\n"b": 2}',
  '{"a":1/**/2}',
  '{"a":1//c\n2}',
  '[1/**/,2]',
  '[,]',
  '{,}',
  '[1,,2]',
  '[1,,]',
  '{"a":1,,}',
  '{"a": 1,}',
  '[ , 1]',
  '{"url": "http://x//y", "glob": "/*.ts"}',
  '{"quote": "a \\" // not a comment", "b": 1}',
  '{"a": /* open',
  '{"a": "open',
  '{"a": 1} // the end without a line feed',
  '{"a": 1} /* the end */',
  '/* before */ {"a": 1}',
  '{"a": 1 /* c */ , "b": 2 /* d */ }',
  '{"a": /* nested /* still */ 1}',
  '{"a": {"b": [{"c": 1,},],},}',
  '{"a": 1} ,',
  '{"a": 1} x',
  '{"a": 1E2, "b": -0, "c": 5e-324, "d": 98765432109876543210}',
  '{"a": "\\u00e9\\n", "b": true, "c": null, "d": false}',
  '{"a":\t1,\n\t"b":\r\n2}',
  '{"a": 1 // c\n, "b": 2}',
  '{"a" /* c */ : /* d */ 1}',
  '// only a comment',
  '',
];

function reference(text) {
  const errors = [];
  const value = jsonc.parse(text, errors, { allowTrailingComma: true, disallowComments: false });
  if (errors.length > 0 || value === undefined) return { valid: false };
  return { valid: true, value };
}

// One `lorq-dev agent` for the whole table: a request a line, an answer a line.
const input = cases.map((text) => JSON.stringify({ op: 'strip-jsonc', args: { text } })).join('\n') + '\n';
const run = spawnSync(lorqDev, ['agent'], { input, encoding: 'utf8', maxBuffer: 1 << 24 });
if (run.status !== 0) {
  console.error(`lorq-dev agent ended with ${run.status}: ${run.stderr}`);
  process.exit(1);
}
const answers = run.stdout.split('\n').filter((line) => line.length > 0).map((line) => JSON.parse(line));
if (answers.length !== cases.length) {
  console.error(`lorq-dev answered ${answers.length} of ${cases.length} requests`);
  process.exit(1);
}

function ours(answer) {
  if (!answer.result) return { valid: false };
  try {
    return { valid: true, value: JSON.parse(answer.result.text) };
  } catch {
    return { valid: false };
  }
}

let failures = 0;
cases.forEach((text, i) => {
  const want = reference(text);
  const got = ours(answers[i]);
  if (want.valid !== got.valid || (want.valid && !isDeepStrictEqual(want.value, got.value))) {
    failures += 1;
    console.error(`${JSON.stringify(text)}: jsonc-parser ${JSON.stringify(want)}, ours ${JSON.stringify(got)}`);
  }
});
if (failures > 0) {
  console.error(`${failures} of ${cases.length} JSONC texts read differently`);
  process.exit(1);
}
console.log(`${cases.length} JSONC texts read as jsonc-parser reads them`);
