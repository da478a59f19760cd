import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useEffect } from 'react';
import { LanguageProvider } from '@/lib/i18n/LanguageProvider';
import type { LeaveVerdict } from '@/lib/navigation';
import { FakeBridge } from '@/testing/fakeBridge';
import { AppShell } from './AppShell';
import { SIDEBAR_STORAGE_KEY } from './sidebarStore';

// The Agents screen stands in with a guard whose verdict each test sets.
const agents = vi.hoisted(() => ({ verdict: 'allow' as LeaveVerdict, dirty: false }));
vi.mock('@/features/agents/components/AgentsSection', () => ({
  AgentsSection: ({
    registerLeaveGuard,
    onDirtyChange,
  }: {
    registerLeaveGuard: (guard: (() => LeaveVerdict) | null) => void;
    onDirtyChange: (dirty: boolean) => void;
  }) => {
    useEffect(() => {
      registerLeaveGuard(() => agents.verdict);
      onDirtyChange(agents.dirty);
      return () => registerLeaveGuard(null);
    }, [registerLeaveGuard, onDirtyChange]);
    return <p>agents screen</p>;
  },
}));

function renderShell(bridge = new FakeBridge()) {
  bridge.answer('identity_status', () => ({ phase: 'connected', error_code: null }));
  const api = bridge.api();
  const view = render(
    <LanguageProvider synchronizeNativeLanguage={() => Promise.resolve(null)}>
      <AppShell api={api} />
    </LanguageProvider>,
  );
  return { bridge, view };
}

const navButton = (name: RegExp | string) =>
  within(screen.getByRole('navigation')).getByRole('button', { name });
const heading = () => screen.getByRole('heading', { level: 1 });
const section = () => document.querySelector('main')?.getAttribute('data-section');

async function openAgents(user: ReturnType<typeof userEvent.setup>) {
  await user.click(navButton('Agent 配置'));
  expect(section()).toBe('agents');
}

describe('AppShell navigation', () => {
  beforeEach(() => {
    agents.verdict = 'allow';
    agents.dirty = false;
  });
  afterEach(() => {
    window.localStorage.clear();
    vi.useRealTimers();
  });

  it('starts on router and lists the seven sections in order', () => {
    renderShell();
    expect(section()).toBe('router');
    const names = within(screen.getByRole('navigation'))
      .getAllByRole('button')
      .map((button) => button.getAttribute('aria-label'));
    expect(names).toEqual(['路由控制', 'Agent 配置', 'API 密钥', '用量', '对话生图', '运行日志', '系统设置']);
    expect(navButton('路由控制')).toHaveAttribute('aria-current', 'page');
    expect(navButton('路由控制')).toHaveClass('nav-item', 'is-active');
  });

  it('switches section and focuses the heading', async () => {
    const user = userEvent.setup();
    renderShell();
    await user.click(navButton('运行日志'));
    expect(section()).toBe('logs');
    expect(heading()).toHaveTextContent('运行日志');
    expect(heading()).toHaveFocus();
  });

  it('does not consult the guard for the active section', async () => {
    const user = userEvent.setup();
    renderShell();
    await openAgents(user);
    agents.verdict = 'confirm';
    await user.click(navButton('Agent 配置'));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('asks before leaving unsaved changes; Escape keeps the section and refocuses the button', async () => {
    const user = userEvent.setup();
    renderShell();
    await openAgents(user);
    agents.verdict = 'confirm';
    await user.click(navButton('用量'));
    const dialog = screen.getByRole('dialog', { name: '放弃更改并离开？' });
    expect(within(dialog).getByRole('button', { name: '继续编辑' })).toHaveFocus();

    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(section()).toBe('agents');
    expect(navButton('用量')).toHaveFocus();
  });

  it('keeps the focus inside the leave dialog and leaves on confirm', async () => {
    const user = userEvent.setup();
    renderShell();
    await openAgents(user);
    agents.verdict = 'confirm';
    await user.click(navButton('用量'));
    const cancel = screen.getByRole('button', { name: '继续编辑' });
    const confirm = screen.getByRole('button', { name: '放弃并离开' });
    await user.tab({ shift: true });
    expect(confirm).toHaveFocus();
    await user.tab();
    expect(cancel).toHaveFocus();
    await user.click(document.querySelector('.dialog-backdrop') as HTMLElement);
    expect(screen.getByRole('dialog')).toBeInTheDocument();

    await user.click(confirm);
    expect(section()).toBe('usage');
    expect(heading()).toHaveFocus();
  });

  it('refuses to leave while an operation runs and shows the notice for 5 seconds', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    renderShell();
    await openAgents(user);
    agents.verdict = 'block';
    await user.click(navButton('用量'));
    expect(section()).toBe('agents');
    expect(screen.getByRole('status')).toHaveTextContent('Agent 配置操作正在进行');

    await act(async () => vi.advanceTimersByTime(4000));
    await user.click(navButton('用量'));
    await act(async () => vi.advanceTimersByTime(4000));
    expect(document.querySelector('.leave-blocked-notice')).not.toBeNull();
    await act(async () => vi.advanceTimersByTime(1100));
    expect(document.querySelector('.leave-blocked-notice')).toBeNull();
  });

  it('clears the notice at once when a later request is not blocked', async () => {
    const user = userEvent.setup();
    renderShell();
    await openAgents(user);
    agents.verdict = 'block';
    await user.click(navButton('用量'));
    agents.verdict = 'allow';
    await user.click(navButton('用量'));
    expect(document.querySelector('.leave-blocked-notice')).toBeNull();
    expect(section()).toBe('usage');
  });
});

describe('AppShell scroll position', () => {
  beforeEach(() => {
    agents.verdict = 'allow';
  });
  afterEach(() => {
    window.localStorage.clear();
    document.documentElement.scrollTop = 0;
  });

  // The Agents screen scrolled to its end, and the document a little with it (a focus can
  // scroll a box that does not scroll for the pointer).
  async function scrolledAgents(user: ReturnType<typeof userEvent.setup>) {
    await openAgents(user);
    const area = document.querySelector('.main-scroll') as HTMLElement;
    area.scrollTop = 1480;
    area.scrollLeft = 12;
    document.documentElement.scrollTop = 40;
    return () => [area.scrollTop, area.scrollLeft, document.documentElement.scrollTop];
  }

  it('opens another section at its top', async () => {
    const user = userEvent.setup();
    renderShell();
    const position = await scrolledAgents(user);
    await user.click(navButton('API 密钥'));
    expect(section()).toBe('api-keys');
    expect(position()).toEqual([0, 0, 0]);
  });

  it.each([
    ['the sidebar is folded', (user: ReturnType<typeof userEvent.setup>) => user.click(screen.getByRole('button', { name: '收起侧栏' }))],
    [
      'a leave is cancelled',
      async (user: ReturnType<typeof userEvent.setup>) => {
        agents.verdict = 'confirm';
        await user.click(navButton('用量'));
        await user.keyboard('{Escape}');
      },
    ],
  ])('keeps the section where it was when %s', async (_, step) => {
    const user = userEvent.setup();
    renderShell();
    const position = await scrolledAgents(user);
    await step(user);
    expect(section()).toBe('agents');
    expect(position()).toEqual([1480, 12, 40]);
  });
});

describe('AppShell and the native side', () => {
  beforeEach(() => {
    agents.verdict = 'allow';
    agents.dirty = false;
  });
  afterEach(() => {
    window.localStorage.clear();
  });

  const quitAnswers = (bridge: FakeBridge) => bridge.callsOf('resolve_app_quit').map((call) => call.args);
  const askQuit = async (bridge: FakeBridge) => {
    await act(async () => bridge.emit('agent-draft-quit-requested'));
  };

  it('confirms a quit at once without a guard', async () => {
    const { bridge } = renderShell();
    await act(async () => undefined);
    await askQuit(bridge);
    expect(quitAnswers(bridge)).toEqual([{ request: { confirmed: true } }]);
  });

  it('refuses a quit while an operation runs', async () => {
    const user = userEvent.setup();
    const { bridge } = renderShell();
    await openAgents(user);
    agents.verdict = 'block';
    await askQuit(bridge);
    expect(quitAnswers(bridge)).toEqual([{ request: { confirmed: false } }]);
    expect(document.querySelector('.leave-blocked-notice')).not.toBeNull();
  });

  it('puts the quit to the user; a second question gets no answer of its own', async () => {
    const user = userEvent.setup();
    const { bridge } = renderShell();
    await openAgents(user);
    agents.verdict = 'confirm';
    await askQuit(bridge);
    await askQuit(bridge);
    expect(quitAnswers(bridge)).toEqual([]);
    await user.click(screen.getByRole('button', { name: '继续编辑' }));
    expect(quitAnswers(bridge)).toEqual([{ request: { confirmed: false } }]);
  });

  it('refuses a quit that meets an open navigation dialog, which stays open', async () => {
    const user = userEvent.setup();
    const { bridge } = renderShell();
    await openAgents(user);
    agents.verdict = 'confirm';
    await user.click(navButton('用量'));
    await askQuit(bridge);
    expect(quitAnswers(bridge)).toEqual([{ request: { confirmed: false } }]);
    expect(screen.getByRole('dialog')).toBeInTheDocument();
  });

  it('mirrors the draft flag and clears it when the Agents screen goes', async () => {
    const user = userEvent.setup();
    agents.dirty = true;
    const { bridge, view } = renderShell();
    const flags = () => bridge.callsOf('set_agent_draft_dirty').map((call) => call.args);
    expect(flags()).toEqual([{ request: { dirty: false } }]);
    await openAgents(user);
    expect(flags()).toEqual([{ request: { dirty: false } }, { request: { dirty: true } }]);
    await user.click(navButton('运行日志'));
    expect(flags().at(-1)).toEqual({ request: { dirty: false } });
    view.unmount();
    expect(flags().at(-1)).toEqual({ request: { dirty: false } });
  });

  it('reports the window visibility at start and on every change', async () => {
    const { bridge } = renderShell();
    const visibility = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    await act(async () => document.dispatchEvent(new Event('visibilitychange')));
    visibility.mockReturnValue('visible');
    await act(async () => document.dispatchEvent(new Event('visibilitychange')));
    expect(bridge.callsOf('window_visibility').map((call) => call.args)).toEqual([
      { visible: true },
      { visible: false },
      { visible: true },
    ]);
  });

  it.each([
    [{ available: true, current_version: '0.6.1', update: { version: '0.7.0' } }, '系统设置 - 有新版本可用', true],
    [{ available: true, current_version: '0.6.1', update: null }, '系统设置', false],
    [{ available: false, current_version: '0.6.1', update: null }, '系统设置', false],
  ])('checks for updates once at start: %j', async (answer, name, badge) => {
    const bridge = new FakeBridge().answer('update_check', () => answer);
    renderShell(bridge);
    await act(async () => undefined);
    expect(bridge.callsOf('update_check')).toHaveLength(1);
    expect(navButton(name)).toBeInTheDocument();
    expect(document.querySelector('.nav-badge') !== null).toBe(badge);
  });
});

describe('AppShell sidebar', () => {
  afterEach(() => {
    window.localStorage.clear();
  });

  it.each([
    ['1', 'collapsed'],
    ['0', 'expanded'],
    ['true', 'expanded'],
    [null, 'expanded'],
  ])('stored %s starts %s', (stored, state) => {
    if (stored !== null) {
      window.localStorage.setItem(SIDEBAR_STORAGE_KEY, stored);
    }
    renderShell();
    expect(document.querySelector('.app-frame')).toHaveAttribute('data-sidebar', state);
  });

  it('toggles and stores the collapsed state', async () => {
    const user = userEvent.setup();
    renderShell();
    const toggle = screen.getByRole('button', { name: '收起侧栏' });
    expect(toggle).toHaveAttribute('aria-expanded', 'true');
    await user.click(toggle);
    expect(document.querySelector('.app-frame')).toHaveAttribute('data-sidebar', 'collapsed');
    expect(screen.getByRole('button', { name: '展开侧栏' })).toHaveAttribute('aria-expanded', 'false');
    expect(window.localStorage.getItem(SIDEBAR_STORAGE_KEY)).toBe('1');
  });
});

describe('AppShell under the identity gate', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  const coveredParts = () => [
    document.querySelector('aside'),
    document.querySelector('.topbar'),
    document.querySelector('.main-scroll__content'),
  ];

  it('makes the whole frame inert while the gate covers it, and only then', async () => {
    vi.useFakeTimers();
    let phase = 'disconnected';
    const bridge = new FakeBridge().answer('identity_status', () => ({ phase, error_code: null }));
    render(
      <LanguageProvider synchronizeNativeLanguage={() => Promise.resolve(null)}>
        <AppShell api={bridge.api()} />
      </LanguageProvider>,
    );
    await act(async () => undefined);
    expect(screen.getByRole('dialog', { name: 'GitCode 身份认证' })).toBeInTheDocument();
    for (const part of coveredParts()) {
      expect(part).toHaveAttribute('inert');
    }
    expect(screen.getByRole('dialog', { name: 'GitCode 身份认证' }).closest('[inert]')).toBeNull();

    phase = 'connected';
    await act(async () => vi.advanceTimersByTime(5000));
    expect(screen.queryByRole('dialog')).toBeNull();
    for (const part of coveredParts()) {
      expect(part).not.toHaveAttribute('inert');
    }
  });
});
