// What the browser tests of the Agents section share: a running router, detected Agent
// entries, the preview of a Codex write (with its approval box), a cleanup preview and its
// write, and opening the page afresh in a language.

// The router as the page sees it running on its factory address.
export function routerCommands() {
  return {
    router_listen_config: () => ({ listen_addr: '127.0.0.1:19099', factory_default: '127.0.0.1:19099', overridden: false }),
    poll_snapshot: () => ({
      revision: 1,
      status: { state: 'desktop_owned', owner: 'desktop', listen_addr: '127.0.0.1:19099', pid: 4242, version: '0.6.1' },
      health: { status: 'ok', checked_at: new Date().toISOString() },
    }),
    router_cancel_release_observation: () => null,
    agent_model_flow_destroy: () => null,
  };
}

// The models answer of a flow (`flow` its number) on the router's factory address: the
// catalog `models`, the Agents' `existing` configuration and the `preset`.
export function modelsAnswer(models, existing, preset, flow = 1) {
  return {
    flow_id: `0b6f3c52-52a5-4d8c-9d55-00000000000${flow}`,
    models,
    catalog_token: 'catalog-token',
    router_base_url: 'http://127.0.0.1:19099',
    api_base_url: 'http://127.0.0.1:19099/v1',
    existing,
    preset,
  };
}

// One detected Agent file under `home`.
export function agentEntry(home, agent, path, format, fields = {}) {
  return {
    agent,
    path: `${home}/${path}`,
    format,
    exists: true,
    writable: true,
    configured: false,
    invalid: false,
    recovery: { eligible: false, reasons: [], files: [] },
    cleanup: { managed: false, available: false },
    ...fields,
  };
}

// The preview of a Codex write under `home`: its config and auth fragments, the auth file
// replaced with a sensitive backup, and the approval of the switch to file-backed auth.
export function codexPreview(home, request) {
  return {
    revision_token: 'rev-1',
    model_config: request.model_config,
    fragments: [
      {
        agent: 'codex',
        role: 'config',
        path: `${home}/.codex/config.toml`,
        format: 'toml',
        content: `model = "${request.model_config.codex.model}"\nmodel_provider = "vornelith"\n\n[model_providers.vornelith]\nbase_url = "http://127.0.0.1:19099/v1"\nenv_key = "VORNELITH_API_KEY"`,
      },
      {
        agent: 'codex',
        role: 'auth',
        path: `${home}/.codex/auth.json`,
        format: 'json',
        content: '{\n  "OPENAI_API_KEY": "<api-key>"\n}',
      },
    ],
    files: [
      { agent: 'codex', mode: 'merge', path: `${home}/.codex/config.toml`, role: 'config', format: 'toml', operation: 'create' },
      {
        agent: 'codex',
        mode: 'merge',
        path: `${home}/.codex/auth.json`,
        role: 'auth',
        format: 'json',
        operation: 'replace',
        backup_required: true,
        backup_pattern: `${home}/.codex/auth.json.bak-*`,
        backup_sensitive: true,
        preserves: ['tokens'],
      },
    ],
    managed_config_drift: false,
    drifted_agents: [],
    managed_collisions: [],
    requires_codex_auth_approval: true,
    state_change: { path: `${home}/.local/share/com.vornelith.lorq-router/agent-model-state.json`, operation: 'create' },
  };
}

// The cleanup of what the application wrote into Codex's files under `home`; `drift` asks for
// the approval of drifted managed namespaces.
export function codexCleanupPreview(home, drift = false) {
  return {
    revision_token: 'clean-1',
    agent: 'codex',
    files: [
      {
        agent: 'codex',
        mode: 'merge',
        path: `${home}/.codex/config.toml`,
        role: 'config',
        format: 'toml',
        operation: 'replace',
        backup_required: true,
        backup_pattern: `${home}/.codex/config.toml.bak-*`,
      },
    ],
    removed_paths: ['model_providers.vornelith', 'model_provider', 'model'],
    managed_config_drift: drift,
    state_change: { path: `${home}/.local/share/com.vornelith.lorq-router/agent-model-state.json`, operation: 'replace' },
  };
}

export function codexCleanupWrite(home) {
  return {
    transaction_id: 'clean-tx-1',
    agents: [
      {
        agent: 'codex',
        success: true,
        changed: [`${home}/.codex/config.toml`],
        backups: [`${home}/.codex/config.toml.bak-20261215-101500.000000001-0a1b`],
      },
    ],
  };
}

// The page reloaded in `language`, past the sign-in gate.
export async function openInLanguage(page, language) {
  await page.evaluate((lang) => window.localStorage.setItem('lorq-router.language', lang), language);
  await page.reload({ waitUntil: 'load' });
  await page.locator('.identity-backdrop').waitFor({ state: 'detached' });
}

// Where a preview stands in the window: the boxes inside `scope` that stay in view as the
// section scrolls (sticky or fixed), the window's height, the first line of text in `first`
// (the plan's first line), and how far the section scrolls.
export function stuckOverPlan(page, scope, first) {
  return page.evaluate(
    ([scopeSelector, firstSelector]) => {
      const rect = (box) => ({ top: box.top, bottom: box.bottom, height: box.height });
      const stuck = [...document.querySelectorAll(`${scopeSelector} *`)].filter((node) =>
        ['sticky', 'fixed'].includes(getComputedStyle(node).position),
      );
      // The first line of the first text drawn in `first`.
      const texts = document.createTreeWalker(document.querySelector(firstSelector), NodeFilter.SHOW_TEXT, (node) =>
        node.textContent.trim() === '' ? NodeFilter.FILTER_SKIP : NodeFilter.FILTER_ACCEPT,
      );
      const line = document.createRange();
      line.selectNodeContents(texts.nextNode());
      const area = document.querySelector('.main-scroll');
      return {
        window: window.innerHeight,
        stuck: stuck.map((node) => ({ name: node.className, ...rect(node.getBoundingClientRect()) })),
        firstLine: rect(line.getClientRects()[0]),
        scrollTop: area.scrollTop,
        scrollEnd: area.scrollHeight - area.clientHeight,
      };
    },
    [scope, first],
  );
}
