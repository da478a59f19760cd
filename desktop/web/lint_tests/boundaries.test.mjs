// The import boundaries hold: each case lints one import from a file of the page and
// expects the boundary rule to refuse it or to let it through. The imported modules
// exist, so a refusal comes from the boundary and not from an unresolved path.
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { ESLint } from 'eslint';

const root = fileURLToPath(new URL('..', import.meta.url));
const eslint = new ESLint({ cwd: root });

const cases = [
  // [the importing file, the import, refused]
  ['src/features/agents/components/Probe.tsx', '@/features/images/components/ImagesSection', true],
  ['src/features/agents/components/Probe.tsx', '../../router/routerView', true],
  ['src/features/agents/components/Probe.tsx', '@/features/agents/agentRules', false],
  ['src/features/agents/components/Probe.tsx', '../agentRules', false],
  ['src/features/agents/components/Probe.tsx', '@/lib/bridge/types', false],
  ['src/features/agents/components/Probe.tsx', '@/components/ConfirmDialog', false],
  ['src/features/agents/components/Probe.tsx', '@/app/AppShell', true],
  ['src/features/agents/components/Probe.tsx', '@/testing/fakeBridge', true],
  ['src/features/agents/components/Probe.test.tsx', '@/testing/fakeBridge', false],
  ['src/lib/probe.ts', '@/features/agents/agentRules', true],
  ['src/lib/probe.ts', '../features/agents/agentRules', true],
  ['src/components/Probe.tsx', '@/features/router/routerView', true],
  ['src/components/Probe.tsx', '@/app/sections', true],
  ['src/lib/probe.ts', '@/testing/fakeBridge', true],
  ['src/app/probe.ts', '@/features/router/routerView', false],
  ['src/testing/probe.ts', '@/lib/bridge/types', false],
];

for (const [file, from, refused] of cases) {
  test(`${file} importing ${from} is ${refused ? 'refused' : 'allowed'}`, async () => {
    const [result] = await eslint.lintText(`import * as probe from '${from}';\nexport const used = probe;\n`, {
      filePath: `${root}${file}`,
    });
    const rules = result.messages.map((message) => message.ruleId);
    assert.deepEqual(rules, refused ? ['import-x/no-restricted-paths'] : []);
  });
}
