// The chat images section in Chromium against a fake workbench: the landing view with its three
// starters, and a conversation whose answer holds a generated image, in both languages.
//
// Chromium has no handler for the desktop's image-asset scheme, so the page is given a user-agent
// text that selects the scheme's http form, which the test answers with a picture.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { openApp, outputDir, shellCommands } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const PICTURE = readFileSync(resolve(here, '../src/assets/starter/cicd-pipeline.jpg'));
const ASSET = 'd'.repeat(64);

function readiness() {
  return {
    ready: true,
    has_credential: true,
    router_trusted: true,
    health_ok: true,
    store_corrupt: false,
    store_incompatible: false,
    chat_models: ['glm-5'],
    image_models: [{ id: 'gpt-image-2', display_name: 'gpt-image-2', verified_edit: false, allowed: true }],
    can_submit: true,
    reason: null,
    busy: false,
  };
}

function workbench() {
  const native = {
    list: {
      selected_conversation_id: 'c_1',
      conversations: [
        {
          id: 'c_1',
          title: '新对话',
          updated_at: '2026-12-15T10:05:00+00:00',
          message_ids: [],
          selected_chat_model: 'glm-5',
          selected_image_model: 'gpt-image-2',
          selected_size: '1792x1024',
        },
      ],
      messages: [],
      jobs: [],
      assets: [],
    },
  };
  native.commands = {
    ...shellCommands(),
    router_listen_config: () => ({ listen_addr: '127.0.0.1:19099', factory_default: '127.0.0.1:19099', overridden: false }),
    poll_snapshot: () => ({ revision: 1, status: { state: 'desktop_owned', owner: 'desktop' } }),
    router_cancel_release_observation: () => null,
    workbench_readiness: readiness,
    workbench_list: () => native.list,
    workbench_send: ({ request }) => {
      const conversation = { ...native.list.conversations[0], title: request.text.trim(), message_ids: ['m_1', 'm_2'] };
      native.list = {
        ...native.list,
        conversations: [conversation],
        messages: [
          { id: 'm_1', conversation_id: 'c_1', role: 'user', visible_text: request.text.trim(), job_ids: [] },
          {
            id: 'm_2',
            conversation_id: 'c_1',
            role: 'assistant',
            visible_text: 'Here is the pipeline as an isometric factory.',
            phase: null,
            job_ids: ['j_1'],
          },
        ],
        jobs: [{ id: 'j_1', message_id: 'm_2', status: 'succeeded', output_asset_id: ASSET, error_kind: null }],
        assets: [{ id: ASSET }],
      };
      return native.list;
    },
  };
  return native;
}

describe('chat images section in Chromium', () => {
  let app;
  let native;

  before(async () => {
    native = workbench();
    app = await openApp({ commands: native.commands });
    await app.page.addInitScript(() =>
      Object.defineProperty(Navigator.prototype, 'userAgent', { get: () => 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)' }),
    );
    await app.page.route('http://image-asset.localhost/**', (route) =>
      route.fulfill({ status: 200, contentType: 'image/jpeg', body: PICTURE }),
    );
  });

  after(async () => {
    await app?.close();
  });

  for (const [language, texts] of [
    ['en', { prompt: 'A robot painting a sunset', send: 'Send', alt: 'Generated image' }],
    ['zh-CN', { prompt: '一只在画日落的机器人', send: '发送', alt: '生成的图片' }],
  ]) {
    it(`shows the landing view and then a conversation with an image (${language})`, async () => {
      native.list = workbench().list;
      await app.page.evaluate((lang) => window.localStorage.setItem('lorq-router.language', lang), language);
      await app.page.reload({ waitUntil: 'load' });
      await app.page.locator('.identity-backdrop').waitFor({ state: 'detached' });
      await app.page.locator('nav .nav-item').nth(4).click();
      await app.page.locator('.images-stage.is-landing').waitFor();
      await app.page.waitForFunction(() =>
        [...document.querySelectorAll('.images-suggest img')].every((img) => img.complete && img.naturalWidth > 0),
      );
      assert.equal(await app.page.locator('.images-suggest li').count(), 3);
      await app.page.screenshot({ path: join(outputDir(), `images-${language}-landing.png`) });

      await app.page.locator('.images-composer-shell textarea').fill(texts.prompt);
      await app.page.getByRole('button', { name: texts.send, exact: true }).click();
      const image = app.page.getByRole('img', { name: texts.alt });
      await image.waitFor();
      await app.page.waitForFunction(() => {
        const img = document.querySelector('.images-print-frame img');
        return img !== null && img.complete && img.naturalWidth > 0;
      });
      assert.equal(await image.getAttribute('src'), `http://image-asset.localhost/${ASSET}`);
      assert.equal(await app.page.locator('.images-mast h2').textContent(), texts.prompt);
      await app.page.screenshot({ path: join(outputDir(), `images-${language}-conversation.png`) });
      assert.deepEqual(app.violations, []);
    });
  }
});
